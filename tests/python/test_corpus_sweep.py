"""Every bundled file: each message parses and decodes, or raises ValueError; nothing else."""

import pathlib

import pytest

import _quorvel
import quorvel
from conftest import DATA

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
FILES = sorted(DATA.glob("*/*.bufr"))


def messages_of(data):
    return [m.data for m in quorvel.iter_messages(data) if m.error is None]


@pytest.mark.parametrize("path", FILES, ids=[f"{p.parent.name}/{p.name}" for p in FILES])
def test_decodes_or_raises_value_error(path):
    data = path.read_bytes()
    tables = quorvel.default_tables()
    for one in messages_of(data) or [data]:
        for decode in (lambda d: _quorvel.decode_values_with_tables(d, tables),
                       lambda d: _quorvel.decode_values_with_definitions(d, str(DEFINITIONS))):
            try:
                values = decode(one)
            except ValueError:
                continue
            assert all(isinstance(v, _quorvel.DecodedValue) for v in values)

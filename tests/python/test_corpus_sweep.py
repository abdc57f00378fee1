"""Every bundled file: each message parses and decodes, or raises ValueError; nothing else."""

import pathlib

import pytest

import _quorvel
import quorvel
from conftest import DATA

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
FILES = sorted(DATA.glob("*/*.bufr"))


def messages_of(data):
    try:
        messages = _quorvel.parse_all_bytes(data)
    except ValueError:
        return []
    start, out = 0, []
    for m in messages:
        offset = data.find(b"BUFR", start)
        out.append(data[offset : offset + m.total_length])
        start = offset + m.total_length
    return out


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

"""Every WMO version directory of Debian's ecCodes definitions tree loads whole."""

import pathlib
import re

import pytest

import _quorvel
from _quorvel import TableSet
from conftest import DATA

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
WMO = DEFINITIONS / "bufr" / "tables" / "0" / "wmo"
needs_tree = pytest.mark.skipif(not WMO.is_dir(), reason="ecCodes definitions (Debian libeccodes-data) not installed")
VERSIONS = sorted(p.name for p in WMO.iterdir()) if WMO.is_dir() else []


def counted(directory: pathlib.Path):
    """Distinct element codes of element.table and keys of sequence.def, counted here."""
    elements = set()
    for line in (directory / "element.table").read_text().splitlines():
        if line and not line.startswith("#") and len(line.split("|")) >= 8:
            elements.add(int(line.split("|")[0]))
    keys = {int(m) for m in re.findall(r'^\s*"(\d+)"\s*=', (directory / "sequence.def").read_text(), re.M)}
    return len(elements), len(keys)


@needs_tree
@pytest.mark.parametrize("version", VERSIONS)
def test_version_directory_loads(version):
    directory = WMO / version
    tables = TableSet.from_eccodes(str(directory))
    assert (tables.element_count, tables.sequence_count) == counted(directory.resolve())


@needs_tree
def test_code_tables_are_loaded():
    tables = TableSet.from_eccodes(str(WMO / "36"))
    assert tables.get_meaning(1003, 1) == "REGION I"


def element_codes(directory: pathlib.Path):
    return {int(line.split("|")[0]) for line in (directory / "element.table").read_text().splitlines()
            if line and not line.startswith("#") and len(line.split("|")) >= 8}


@needs_tree
def test_local_tables_of_a_real_message():
    # Centre 98 with local tables version 101.
    (message,) = _quorvel.parse_all_file(str(DATA / "pybufrkit/local_tables_centre98.bufr"))
    assert (message.originating_centre, message.local_tables_version_number) == (98, 101)
    local = DEFINITIONS / "bufr/tables/0/local/101/98/0"
    wmo = (WMO / str(message.master_tables_version_number)).resolve()
    with_local = TableSet.from_definitions(str(DEFINITIONS), message)
    local_only = element_codes(local) - element_codes(wmo)
    assert local_only
    assert with_local.element_count == len(element_codes(wmo) | element_codes(local))
    assert all(with_local.get_element(code) is not None for code in local_only)

"""Choosing tables from a definitions root: WMO versions, aliases, local tables."""

import os

import pytest

import _quorvel
from _quorvel import TableSet
from bufr_builder import build_message
from table_files import write_table_dir

WMO_ROWS = ["001001|blockNumber|long|WMO block number|Numeric|0|0|7",
            "012101|airTemperature|double|Air temperature|K|2|0|16"]
PREFIX = "csv/table parse error: "


def message(master_version=36, local_version=0, centre=200, subcentre=0, master_table=0):
    return _quorvel.parse_bytes(build_message(master_version=master_version, local_version=local_version,
                                              centre=centre, subcentre=subcentre, master_table=master_table))


def wmo_dir(root, version, master_table=0):
    return root / "bufr" / "tables" / str(master_table) / "wmo" / str(version)


@pytest.fixture
def root(tmp_path):
    write_table_dir(wmo_dir(tmp_path, 36), WMO_ROWS, ['"301001" = [ 1001 ]'],
                    {"1003.table": "0 0 WMO zero\n1 1 WMO one\n"})
    return tmp_path


def test_wmo_tables_only_when_no_local_version(root):
    (root / "bufr/tables/0/local/0/200/0").mkdir(parents=True)
    (root / "bufr/tables/0/local/0/200/0/element.table").write_text("not|a|valid|row|at|all|x|y\n")
    t = TableSet.from_definitions(str(root), message(local_version=0))
    assert (t.element_count, t.sequence_count) == (2, 1)


def test_missing_wmo_version(root):
    with pytest.raises(ValueError) as raised:
        TableSet.from_definitions(str(root), message(master_version=37))
    assert str(raised.value) == PREFIX + f"ecCodes table directory does not exist: {wmo_dir(root, 37)}"


def test_alias_file_names_a_sibling(root):
    (wmo_dir(root, 40)).write_text("36\n")
    t = TableSet.from_definitions(str(root), message(master_version=40))
    assert t.element_count == 2


def test_alias_chain_of_two(root):
    wmo_dir(root, 41).write_text("  40 \t")
    wmo_dir(root, 40).write_text("36")
    assert TableSet.from_definitions(str(root), message(master_version=41)).sequence_count == 1


def test_symbolic_link_to_a_version(root):
    os.symlink("36", wmo_dir(root, 42))
    assert TableSet.from_definitions(str(root), message(master_version=42)).element_count == 2


@pytest.mark.parametrize("content, shown", [("../36", '"../36"'), ("", '""'), ("a\\b", '"a\\\\b"')])
def test_invalid_alias(root, content, shown):
    wmo_dir(root, 40).write_text(content)
    with pytest.raises(ValueError) as raised:
        TableSet.from_definitions(str(root), message(master_version=40))
    assert str(raised.value) == PREFIX + f"invalid ecCodes table alias {wmo_dir(root, 40)} -> {shown}"


def test_alias_of_two_lines_is_one_name(root):
    wmo_dir(root, 40).write_text("36\n37\n")
    with pytest.raises(ValueError) as raised:
        TableSet.from_definitions(str(root), message(master_version=40))
    assert str(raised.value) == PREFIX + f"ecCodes table directory does not exist: {wmo_dir(root, 36)}\n37"


def test_alias_to_a_missing_sibling_names_the_sibling(root):
    wmo_dir(root, 40).write_text("39")
    with pytest.raises(ValueError) as raised:
        TableSet.from_definitions(str(root), message(master_version=40))
    assert str(raised.value) == PREFIX + f"ecCodes table directory does not exist: {wmo_dir(root, 39)}"


@pytest.mark.parametrize("links", [{"40": "41", "41": "40"}, {"40": "40"}])
def test_alias_cycles_end_with_an_error(root, links):
    for name, target in links.items():
        wmo_dir(root, int(name)).write_text(target)
    with pytest.raises(ValueError, match=r"^csv/table parse error: ecCodes table alias chain from .* loops$"):
        TableSet.from_definitions(str(root), message(master_version=40))


def test_alias_not_utf8(root):
    wmo_dir(root, 40).write_bytes(b"\xff")
    with pytest.raises(ValueError, match="^io error: stream did not contain valid UTF-8$"):
        TableSet.from_definitions(str(root), message(master_version=40))


@pytest.mark.parametrize("master_version, local_dir", [(36, "1"), (19, "19-1")])
def test_local_tables_override_whole_entries(root, master_version, local_dir):
    if master_version != 36:
        write_table_dir(wmo_dir(root, master_version), WMO_ROWS, ['"301001" = [ 1001 ]'],
                        {"1003.table": "0 0 WMO zero\n1 1 WMO one\n"})
    local = root / "bufr/tables/0/local" / local_dir / "200" / "0"
    write_table_dir(local, ["012101|t|double|Local temperature|K|1|0|12", "055001|x|long|Local only|Numeric|0|0|3"],
                    None, {"1003.table": "1 1 Local one\n"})
    t = TableSet.from_definitions(str(root), message(master_version=master_version, local_version=1))
    assert t.get_element(12101).name == "Local temperature"
    assert t.get_element(55001).name == "Local only"
    assert t.get_sequence(301001).members == [1001]
    assert (t.get_meaning(1003, 0), t.get_meaning(1003, 1)) == (None, "Local one")


def test_missing_local_directory_is_not_an_error(root):
    t = TableSet.from_definitions(str(root), message(local_version=5))
    assert t.element_count == 2


def test_bad_local_file_fails(root):
    local = root / "bufr/tables/0/local/1/200/0"
    write_table_dir(local, None, ['"301001" = [ x ]'])
    with pytest.raises(ValueError, match='bad descriptor code "x"'):
        TableSet.from_definitions(str(root), message(local_version=1))


def test_version_directory_without_sequence_def(tmp_path):
    write_table_dir(wmo_dir(tmp_path, 36), WMO_ROWS, None)
    with pytest.raises(ValueError, match=r"^io error: No such file or directory \(os error 2\)$"):
        TableSet.from_definitions(str(tmp_path), message())


def test_from_definitions_argument_types(root):
    with pytest.raises(TypeError):
        TableSet.from_definitions(str(root), build_message())
    with pytest.raises(TypeError):
        TableSet.from_definitions(root, message())
    assert TableSet.from_definitions(path=str(root), message=message()).element_count == 2

"""The WMO BUFR4 tables in CSV: the bundled version 45 and synthetic directories."""

import csv
import pathlib

import pytest

import quorvel
from _quorvel import TableSet

B_HEADER = "ClassNo,ClassName_en,FXY,ElementName_en,BUFR_Unit,BUFR_Scale,BUFR_ReferenceValue,BUFR_DataWidth_Bits,CREX_Unit\n"
D_HEADER = "Category,CategoryOfSequences_en,FXY1,Title_en,SubTitle_en,FXY2,ElementName_en\n"
PREFIX = "csv/table parse error: "


def independent_counts(directory: pathlib.Path):
    """Distinct codes of Table B and Table D, counted with Python's csv module."""
    elements, sequences = set(), set()
    for path in directory.glob("BUFRCREX_TableB_en_*.csv"):
        with path.open(newline="", encoding="utf-8") as f:
            elements.update(int(row["FXY"]) for row in csv.DictReader(f))
    for path in directory.glob("BUFR_TableD_en_*.csv"):
        with path.open(newline="", encoding="utf-8") as f:
            sequences.update(int(row["FXY1"]) for row in csv.DictReader(f))
    return len(elements), len(sequences)


def test_bundled_v45_loads_every_entry():
    tables = quorvel.default_tables()
    assert (tables.element_count, tables.sequence_count) == independent_counts(quorvel.WMO_TABLES_DIR)
    assert (tables.element_count, tables.sequence_count) == (1855, 660)


def test_bundled_v45_spot_checks():
    tables = quorvel.default_tables()
    t = tables.get_element(12101)
    assert (t.name, t.unit, t.scale, t.reference, t.width, t.element_type, t.abbreviation) == (
        "Temperature/air temperature", "K", 2, 0, 16, "long", "")
    assert tables.get_sequence(301011).members == [4001, 4002, 4003]
    assert tables.get_element(1015).element_type == "string"
    assert tables.get_element(20003).element_type == "code"
    assert tables.get_element(2002).element_type == "flags"
    assert tables.get_element(5001).reference == -9000000
    assert tables.get_meaning(20003, 0) is None


def write(directory, name, text):
    (directory / name).write_text(text, encoding="utf-8", newline="")


def test_empty_directory_gives_empty_set(tmp_path):
    write(tmp_path, "BUFRCREX_TableB_en_00.txt", B_HEADER + "0,x,001001,A,Numeric,0,0,7,x\n")
    write(tmp_path, "bufrcrex_TableB_en_00.csv", B_HEADER + "0,x,001001,A,Numeric,0,0,7,x\n")
    assert repr(TableSet.from_bufr4_45(str(tmp_path))) == "TableSet(elements=0, sequences=0)"


def test_units_choose_element_types_and_later_files_win(tmp_path):
    write(tmp_path, "BUFRCREX_TableB_en_01.csv", B_HEADER
          + '0,x," ""001001"" ",First,Code table,0,0,7,x\r\n'
          + '0,x,001002,"Name, with comma",Flag table,0,0,7,x\r\n'
          + "0,x,001003,C,CCITT IA5,0,0,24,x\r\n"
          + "0,x,001004,D, Code table,-1,-5,8,x\r\n")
    write(tmp_path, "BUFRCREX_TableB_en_02.csv", B_HEADER + "0,x,001001,Second,Code table,0,0,7,x\n")
    t = TableSet.from_bufr4_45(str(tmp_path))
    assert [t.get_element(c).element_type for c in (1001, 1002, 1003, 1004)] == ["code", "flags", "string", "long"]
    assert t.get_element(1001).name == "Second"
    assert t.get_element(1002).name == "Name, with comma"
    assert (t.get_element(1004).unit, t.get_element(1004).scale, t.get_element(1004).reference) == (" Code table", -1, -5)


def test_sequences_group_rows_and_later_files_replace(tmp_path):
    write(tmp_path, "BUFR_TableD_en_01.csv", D_HEADER
          + "1,x,301001,t,s,001001,a\n1,x,301002,t,s,002001,a\n1,x,301001,t,s,001002,a\n")
    write(tmp_path, "BUFR_TableD_en_02.csv", D_HEADER + "1,x,301002,t,s,009009,a\n")
    t = TableSet.from_bufr4_45(str(tmp_path))
    assert t.get_sequence(301001).members == [1001, 1002]
    assert t.get_sequence(301002).members == [9009]


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("BUFRCREX_TableB_en_00.csv", B_HEADER + "0,x,001001,A,K, 0,0,7,x\n", 'bad i32 " 0": invalid digit found in string'),
        ("BUFRCREX_TableB_en_00.csv", B_HEADER + "0,x,001001,A,K,0,0,7\n",
         "CSV error: record 1 (line: 2, byte: 111): found record with 8 fields, but the previous record has 9 fields"),
        ("BUFR_TableD_en_00.csv", D_HEADER + "1,x,301001,t,s,,a\n", 'bad descriptor code "": cannot parse integer from empty string'),
        ("BUFR_TableD_en_00.csv", D_HEADER + "1,x,30100x,t,s,001001,a\n", 'bad descriptor code "30100x": invalid digit found in string'),
    ],
    ids=["scale with a space", "short record", "empty member", "bad sequence code"],
)
def test_bad_files(tmp_path, name, text, message):
    write(tmp_path, name, text)
    with pytest.raises(ValueError) as raised:
        TableSet.from_bufr4_45(str(tmp_path))
    assert str(raised.value) == PREFIX + message


def test_invalid_utf8_field(tmp_path):
    (tmp_path / "BUFRCREX_TableB_en_00.csv").write_bytes(B_HEADER.encode() + b"0,x,001001,\xe9t\xe9,K,0,0,7,x\n")
    with pytest.raises(ValueError) as raised:
        TableSet.from_bufr4_45(str(tmp_path))
    assert str(raised.value) == PREFIX + (
        "CSV parse error: record 1 (line 2, field: 3, byte: 111): invalid utf-8: invalid UTF-8 in field 3 near byte index 0")


def test_unreadable_file_and_missing_directory(tmp_path):
    (tmp_path / "BUFRCREX_TableB_en_00.csv").mkdir()
    with pytest.raises(ValueError, match=r"^csv/table parse error: Is a directory \(os error 21\)$"):
        TableSet.from_bufr4_45(str(tmp_path))
    with pytest.raises(ValueError, match=r"^io error: No such file or directory \(os error 2\)$"):
        TableSet.from_bufr4_45(str(tmp_path / "missing"))

"""Reading ecCodes-style table directories: element.table, sequence.def, codetables/."""

import pytest

from _quorvel import TableSet
from table_files import write_table_dir

ROW = "001001|blockNumber|long|WMO block number|Numeric|0|0|7"
PREFIX = "csv/table parse error: "


def load(tmp_path, elements=(ROW,), sequences=(), code_tables=None, raw_elements=None):
    write_table_dir(tmp_path, list(elements), list(sequences), code_tables)
    if raw_elements is not None:
        (tmp_path / "element.table").write_bytes(raw_elements)
    return TableSet.from_eccodes(str(tmp_path))


def load_error(tmp_path, **kwargs):
    with pytest.raises(ValueError) as raised:
        load(tmp_path, **kwargs)
    return str(raised.value)


# -- element.table -----------------------------------------------------------

def test_extra_columns_are_ignored(tmp_path):
    t = load(tmp_path, elements=[ROW + "|Numeric|0|2", "012101|t|double|T|K|-3|-1024|65535|K|2|5"])
    e = t.get_element(12101)
    assert (e.scale, e.reference, e.width) == (-3, -1024, 65535)


def test_later_row_replaces_earlier(tmp_path):
    t = load(tmp_path, elements=[ROW, "001001|other|long|Second|Numeric|1|2|3"])
    assert t.get_element(1001).name == "Second"
    assert t.element_count == 1


@pytest.mark.parametrize(
    "raw, count",
    [(b"", 0), (b"#only a comment\n#another\n", 0), (b"1|2|3|4|5\n6|7|8|9|10\n", 0),
     (b"\"001001\"|a|b|c|d|0|0|8\r\n001002|a|b|c|d|0|0|8\r001003|a|b|c|d|0|0|8", 3),
     (b"999999|a|b|c|d|0|0|8\n\n\n", 1)],
    ids=["empty", "comments only", "five fields", "quotes and line ends", "marker code and blank lines"],
)
def test_rows_that_load(tmp_path, raw, count):
    assert load(tmp_path, raw_elements=raw).element_count == count


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"code|abbreviation|type|name|unit|scale|reference|width\n",
         'bad descriptor code "code": invalid digit found in string'),
        (b"001001|a|b|c|d|0|0|-1\n", 'bad u16 "-1": invalid digit found in string'),
        (b"001001|a|b|c|d|0|0|65536\n", 'bad u16 "65536": number too large to fit in target type'),
        (b"001001|a|b|c|d| 1|0|8\n", 'bad i32 " 1": invalid digit found in string'),
        (b"001001|a|b|c|d|0|x|8\n", 'bad i64 "x": invalid digit found in string'),
        (b"001001|a|b|c|d|0|0|8|x|y|z\n001002|a|b|c|d|0|0|8|x|y|z|w\n",
         "CSV error: record 1 (line: 2, byte: 27): found record with 12 fields, but the previous record has 11 fields"),
        (b"001001|a|b|c|d|0|0|8\n   \n",
         "CSV error: record 1 (line: 2, byte: 21): found record with 1 fields, but the previous record has 8 fields"),
        (b"001001|a|b|c\xff|d|0|0|8\n",
         "CSV parse error: record 0 (line 1, field: 3, byte: 0): invalid utf-8: invalid UTF-8 in field 3 near byte index 1"),
    ],
    ids=["heading without #", "width -1", "width 65536", "scale with space", "bad reference",
         "twelve fields among eleven", "line of spaces", "invalid utf-8"],
)
def test_element_table_errors(tmp_path, raw, message):
    assert load_error(tmp_path, raw_elements=raw) == PREFIX + message


def test_missing_directory_is_an_element_table_error(tmp_path):
    with pytest.raises(ValueError) as raised:
        TableSet.from_eccodes(str(tmp_path / "nowhere"))
    assert str(raised.value) == PREFIX + "No such file or directory (os error 2)"


@pytest.mark.parametrize("path", [b"/tmp", None, 3])
def test_from_eccodes_needs_a_str(path):
    with pytest.raises(TypeError):
        TableSet.from_eccodes(path)


# -- sequence.def ------------------------------------------------------------

@pytest.mark.parametrize(
    "lines, expected",
    [
        (['"300002" = [  000002, 000003 ]', '"300003" = [ 000010 ]'], {300002: [2, 3], 300003: [10]}),
        (['"301001" = [ 001001,', "# a comment inside", "  001002,", "001003 ]"], {301001: [1001, 1002, 1003]}),
        (['"301001" = []', '"301002" = [ 1, ]', '"301003" = [1,,2]'], {301001: [], 301002: [1], 301003: [1, 2]}),
        (['"301001" = [ 1 ]', '"301001" = [ 2, 3 ]'], {301001: [2, 3]}),
        (["]", '"301001" = [ 1 ]'], {301001: [1]}),
        (['"301001" = [ 1', "]"], {301001: [1]}),
        (['"301001" = [ 1 ]', '"301002" = [ 2'], {301001: [1]}),
        (['"301001" = [ 1 ] "301002" = [ 2 ]'], {301001: [1]}),
        (['" 301001 " = [ 1 ]'], {301001: [1]}),
        (["no equals sign ]"], {}),
    ],
    ids=["one per line", "three lines with a comment", "empty pieces", "same key twice", "stray bracket",
         "closing bracket alone", "unterminated last entry", "two entries on a line", "spaces inside key quotes",
         "no equals"],
)
def test_sequence_entries(tmp_path, lines, expected):
    t = load(tmp_path, sequences=lines)
    assert {code: t.get_sequence(code).members for code in expected} == expected
    assert t.sequence_count == len(expected)


@pytest.mark.parametrize(
    "lines, message",
    [
        (['"301001" = 001001 ]'], '"301001" = 001001 ]'),
        (['"301001" = ] 001001 ['], '"301001" = ] 001001 ['),
        (['"301001" = [ 0x01 ]'], 'bad descriptor code "0x01": invalid digit found in string'),
        (['"301001" = [ " 1" ]'], 'bad descriptor code "\\" 1\\"": invalid digit found in string'),
        (['"3010[01" = [ 1 ]'], 'bad descriptor code "3010[01": invalid digit found in string'),
    ],
    ids=["no opening bracket", "closing before opening", "hex member", "space inside member quotes", "bracket in key"],
)
def test_sequence_errors(tmp_path, lines, message):
    assert load_error(tmp_path, sequences=lines) == PREFIX + message


def test_sequence_file_io_errors(tmp_path):
    write_table_dir(tmp_path, [ROW], None)
    with pytest.raises(ValueError, match=r"^io error: No such file or directory \(os error 2\)$"):
        TableSet.from_eccodes(str(tmp_path))
    (tmp_path / "sequence.def").write_bytes(b'"301001" = [ 1 ]\n\xff\n')
    with pytest.raises(ValueError, match="^io error: stream did not contain valid UTF-8$"):
        TableSet.from_eccodes(str(tmp_path))


# -- codetables/ -------------------------------------------------------------

def test_code_table_lines(tmp_path):
    t = load(tmp_path, code_tables={
        "1003.table": "# comment\n0 0 Antarctica\n1 1   Region \t I\n2 2\n1 1 Later\n\n",
        "notes.txt": "ignored",
    })
    assert [t.get_meaning(1003, raw) for raw in (0, 1, 2)] == ["Antarctica", "Later", None]


def test_later_file_of_the_same_code_wins(tmp_path):
    t = load(tmp_path, code_tables={"001003.table": "0 0 First\n5 5 Only here\n", "1003.table": "0 0 Second\n"})
    assert (t.get_meaning(1003, 0), t.get_meaning(1003, 5)) == ("Second", None)


def test_empty_and_comment_only_code_tables(tmp_path):
    t = load(tmp_path, code_tables={"20001.table": "# nothing\n"})
    assert t.get_meaning(20001, 0) is None


@pytest.mark.parametrize(
    "files, message",
    [
        ({"notes.table": "0 0 x\n"}, PREFIX + 'bad descriptor code "notes": invalid digit found in string'),
        ({"1003.table": "zero 0 Antarctica\n"}, PREFIX + 'bad code table key "zero": invalid digit found in string'),
        ({"1003.table": "-1 0 x\n"}, PREFIX + 'bad code table key "-1": invalid digit found in string'),
    ],
    ids=["stem not a code", "word as raw value", "negative raw value"],
)
def test_code_table_errors(tmp_path, files, message):
    assert load_error(tmp_path, code_tables=files) == message


def test_code_table_io_errors(tmp_path):
    write_table_dir(tmp_path, [ROW], [], {})
    (tmp_path / "codetables" / "1003.table").write_bytes(b"0 0 \xff\n")
    with pytest.raises(ValueError, match="^io error: stream did not contain valid UTF-8$"):
        TableSet.from_eccodes(str(tmp_path))
    (tmp_path / "codetables" / "1003.table").unlink()
    (tmp_path / "codetables" / "1003.table").mkdir()
    with pytest.raises(ValueError, match=r"^io error: Is a directory \(os error 21\)$"):
        TableSet.from_eccodes(str(tmp_path))


def test_codetables_that_is_a_file(tmp_path):
    write_table_dir(tmp_path, [ROW], [])
    (tmp_path / "codetables").write_text("")
    with pytest.raises(ValueError, match=r"^io error: Not a directory \(os error 20\)$"):
        TableSet.from_eccodes(str(tmp_path))


def test_two_token_line_with_a_word_is_skipped(tmp_path):
    assert load(tmp_path, code_tables={"1003.table": "word 0\n"}).get_meaning(1003, 0) is None

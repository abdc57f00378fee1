"""decode_values, decode_values_with_tables, decode_values_with_definitions, and DecodedValue."""

import gc

import pytest

import _quorvel
from _quorvel import DecodedValue, TableSet
from bufr_builder import build_message
from decode_fixtures import bits, make_tables

GOOD = build_message(descriptors=[1001], data=bits((5, 7)))
SECOND = build_message(descriptors=[1002], data=bits((9, 10)))


@pytest.fixture(scope="module")
def table_dir(tmp_path_factory):
    return make_tables(tmp_path_factory.mktemp("tables"))


@pytest.fixture(scope="module")
def definitions(tmp_path_factory, table_dir):
    root = tmp_path_factory.mktemp("definitions")
    (root / "bufr/tables/0/wmo").mkdir(parents=True)
    (root / "bufr/tables/0/wmo/36").symlink_to(table_dir)
    return str(root)


@pytest.fixture
def three_ways(table_dir, definitions):
    tables = TableSet.from_eccodes(table_dir)
    return [
        lambda data: _quorvel.decode_values(data, table_dir),
        lambda data: _quorvel.decode_values_with_tables(data, tables),
        lambda data: _quorvel.decode_values_with_definitions(data, definitions),
    ]


def test_the_three_functions_agree(three_ways):
    for decode in three_ways:
        (value,) = decode(b"junk" + GOOD + SECOND)
        assert (value.descriptor, value.raw, value.raw_value) == (1001, 5, 5.0)


@pytest.mark.parametrize("data", [b"", b"no marker here"])
def test_no_message(three_ways, data):
    for decode in three_ways:
        with pytest.raises(ValueError, match="^missing BUFR marker$"):
            decode(data)


def test_a_bad_later_frame_fails_the_call(three_ways):
    bad = b"BUFR\x00\x10\x00\x04"
    for decode in three_ways:
        with pytest.raises(ValueError, match=f"^section 0 at offset {len(GOOD)} is truncated$"):
            decode(GOOD + bad)


def test_message_errors_come_before_table_errors(tmp_path):
    with pytest.raises(ValueError, match="^section 5 terminator is not 7777$"):
        _quorvel.decode_values(GOOD[:-4] + b"7778", str(tmp_path / "missing"))
    with pytest.raises(ValueError, match=r"^csv/table parse error: No such file or directory \(os error 2\)$"):
        _quorvel.decode_values(GOOD, str(tmp_path / "missing"))


def test_empty_table_set_names_the_first_missing_element():
    with pytest.raises(ValueError, match="^descriptor 001001 was not found in Table B$"):
        _quorvel.decode_values_with_tables(GOOD, TableSet())
    with pytest.raises(ValueError, match="^descriptor 301001 was not found in Table D$"):
        _quorvel.decode_values_with_tables(build_message(descriptors=[301001]), TableSet())


def test_argument_conversion(table_dir):
    with pytest.raises(TypeError):
        _quorvel.decode_values(bytearray(GOOD), table_dir)
    with pytest.raises(TypeError):
        _quorvel.decode_values_with_tables(GOOD, table_dir)
    with pytest.raises(TypeError):
        _quorvel.decode_values_with_definitions(GOOD, None)
    assert len(_quorvel.decode_values(data=GOOD, table_dir=table_dir)) == 1


def test_expand_descriptors(table_dir, tmp_path):
    assert _quorvel.expand_descriptors(table_dir, []) == []
    assert _quorvel.expand_descriptors(table_dir, (301001, 12101)) == [1001, 1002, 12101]
    with pytest.raises(ValueError, match="^csv/table parse error: "):
        _quorvel.expand_descriptors(str(tmp_path / "missing"), [])
    with pytest.raises(TypeError):
        _quorvel.expand_descriptors(table_dir, "301001")
    with pytest.raises(OverflowError):
        _quorvel.expand_descriptors(table_dir, [-1])


def decoded(table_dir, descriptors, data):
    return _quorvel.decode_values(build_message(descriptors=descriptors, data=data), table_dir)


def test_decoded_value_attributes_and_data(table_dir):
    number, missing, text, blank, code, marker = decoded(
        table_dir, [12101, 12101, 1015, 1015, 20003, 222000],
        bits((27315, 16), (65535, 16), (b"ABC", 24), (b"\xff\xff\xff", 24), (0, 9)))
    assert (number.descriptor, number.name, number.raw_value, number.raw, number.raw_text, number.raw_meaning) == (
        12101, "Air temperature", 273.15, 27315, None, None)
    assert (missing.data, missing.raw) == (None, 65535)
    assert (text.data, text.raw, text.raw_value) == ("ABC", None, 1003.0)
    assert (blank.data, blank.raw_value) == (None, 2003.0)  # a missing text has no data
    assert (code.data, code.raw_meaning, code.raw_value) == ("Clear", "Clear", 0.0)
    assert (marker.data, marker.name, marker.raw) == (0.0, "operator", 0)


def test_decoded_value_reprs(table_dir):
    values = decoded(table_dir, [12101, 12101, 1015, 20003, 204001, 31021, 1001],
                     bits((27315, 16), (65535, 16), (b'"\tB', 24), (0, 9), (1, 6), (1, 1), (3, 7)))
    assert [repr(v) for v in values] == [
        "DecodedValue(012101, Some(273.15))",
        "DecodedValue(012101, None)",
        'DecodedValue(001015, "\\"\\tB")',
        'DecodedValue(020003, "Clear")',
        'DecodedValue(031021, "1-bit indicator of quality")',
        "DecodedValue(999999, Some(1.0))",
        "DecodedValue(001001, Some(3.0))",
    ]


def test_decoded_values_are_plain_read_only_objects(table_dir):
    (value,) = decoded(table_dir, [1001], bits((5, 7)))
    assert not gc.is_tracked(value)
    with pytest.raises(AttributeError):
        value.raw = 3
    with pytest.raises(TypeError):
        DecodedValue()
    assert value != decoded(table_dir, [1001], bits((5, 7)))[0]


def test_values_share_their_name_strings(table_dir):
    values = decoded(table_dir, [102000 + 3, 1001, 1002], bits(*[(1, 7), (2, 10)] * 3))
    assert values[0].name is values[2].name is values[4].name


def test_zero_subsets_and_bits_left_over(table_dir):
    assert _quorvel.decode_values(build_message(descriptors=[1001], subsets=0), table_dir) == []
    assert len(decoded(table_dir, [1001], bits((5, 7), (0xFFFF, 16)))) == 1

"""Decoding uncompressed section 4 data of synthetic messages."""

import pytest

import _quorvel

from decode_fixtures import bits, decode, make_tables, shown


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    return make_tables(tmp_path_factory.mktemp("tables"))


def decode_error(tables, descriptors, data, **kwargs):
    with pytest.raises(ValueError) as raised:
        decode(tables, descriptors, data, **kwargs)
    return str(raised.value)


def test_numeric_value_scale_reference_and_missing(tables):
    values = decode(tables, [12101, 12101, 12001, 10004], bits((27315, 16), (65535, 16), (0, 12), (10132, 14)))
    assert [v.raw for v in values] == [27315, 65535, 0, 10132]
    assert [v.raw_value for v in values] == [273.15, None, -5.0, 101320.0]
    assert [v.name for v in values] == ["Air temperature", "Air temperature", "Temperature", "Pressure"]
    assert values[0].raw_text is None and values[0].raw_meaning is None


def test_subsets_follow_each_other_without_alignment(tables):
    values = decode(tables, [1001], bits((5, 7), (100, 7)), subsets=2)
    assert [v.raw for v in values] == [5, 100]


def test_zero_subsets_give_nothing(tables):
    assert decode(tables, [1001, 999], b"", subsets=0) == []


def test_text_numbering_runs_across_subsets(tables):
    values = decode(tables, [1015, 1015], bits((b"ABC", 24), (b"\xff\xff\xff", 24), (b" AB", 24), (b"A\x00\x00", 24)), subsets=2)
    assert [v.raw_text for v in values] == ["ABC", None, " AB", "A"]
    assert [v.raw_value for v in values] == [1003.0, 2003.0, 3003.0, 4003.0]
    assert values[1].data is None  # missing text: the index number is not data
    assert all(v.raw is None for v in values)


def test_code_table_meanings_also_for_missing(tables):
    values = decode(tables, [20003, 20003, 20003], bits((0, 9), (511, 9), (7, 9)))
    assert [v.raw_meaning for v in values] == ["Clear", "Missing value", None]
    assert [v.data for v in values] == ["Clear", "Missing value", 7.0]
    assert values[1].raw_value is None


def test_fixed_and_delayed_replication(tables):
    values = decode(tables, [102003, 1001, 1002], bits(*[(1, 7), (2, 10)] * 3))
    assert [v.descriptor for v in values] == [1001, 1002] * 3
    values = decode(tables, [101000, 31001, 1001, 1002], bits((0, 8), (7, 10)))
    assert shown(values) == [(31001, 0.0), (1002, 7.0)]
    values = decode(tables, [300002], bits((3, 7), (4, 7)))
    assert [v.raw for v in values] == [3, 4]


def test_factor_outside_class_31_reading_all_ones_repeats_nothing(tables):
    values = decode(tables, [101000, 33007, 1001], bits((127, 7)))
    assert shown(values) == [(33007, None)]


def test_class31_factor_is_never_missing(tables):
    values = decode(tables, [101000, 31001, 1001], bits((255, 8)) + bytes(300))
    assert values[0].raw_value == 255.0
    assert len(values) == 256


@pytest.mark.parametrize(
    "descriptors, message",
    [
        ([101000, 31001], "delayed replication descriptor 101000 is missing its replication factor or replicated descriptors"),
        ([100002, 1001], "unsupported replication descriptor 100002"),
        ([103000, 1001, 1002, 1001], "delayed replication descriptor 103000 is missing its replication factor or replicated descriptors"),
        ([103000, 1001, 1002], "unsupported replication descriptor 103000"),
        ([103002, 1001, 1002], "unsupported replication descriptor 103002"),
        ([301002], "csv/table parse error: invalid descriptor 400000"),
        ([1255], "descriptor 001255 was not found in Table B"),
        ([101000, 31002, 1001], "descriptor 031002 was not found in Table B"),
        ([301255], "descriptor 301255 was not found in Table D"),
        ([221005, 1001], "csv/table parse error: operator 221005 is not supported"),
        ([1001, 1001], "csv/table parse error: not enough bits while reading section 4 at bit 7 for width 7 (8 bits available)"),
    ],
)
def test_walk_errors(tables, descriptors, message):
    assert decode_error(tables, descriptors, bits((1, 7))) == message


def nested_sequences(directory, depth):
    """Sequence 340000 + k contains 340000 + k + 1; the last contains 001001."""
    lines = [f'"{340000 + k}" = [ {340000 + k + 1} ]' for k in range(depth - 1)] + [f'"{340000 + depth - 1}" = [ 001001 ]']
    from decode_fixtures import CODE_TABLES, ELEMENTS
    from table_files import write_table_dir
    write_table_dir(directory, ELEMENTS, lines, CODE_TABLES)
    return str(directory)


def test_nesting_limit(tmp_path):
    ok = nested_sequences(tmp_path / "ok", 64)
    assert len(decode(ok, [340000], bits((1, 7)))) == 1
    deep = nested_sequences(tmp_path / "deep", 65)
    assert decode_error(deep, [340000], bits((1, 7))) == "csv/table parse error: descriptor decode exceeded recursion depth"


def test_width_and_scale_operators(tables):
    values = decode(tables, [201132, 12101, 201000, 12101, 202129, 12101, 202000, 12101],
                    bits((1, 20), (1, 16), (1, 16), (1, 16)))
    assert [v.raw_value for v in values] == [0.01, 0.01, 0.001, 0.01]
    # A width change that leaves nothing makes the element read no bits: missing.
    values = decode(tables, [201100, 12101, 201000, 31001], bits((9, 8)))
    assert [(v.raw, v.raw_value) for v in values] == [(0, None), (9, 9.0)]


def test_width_scale_and_reference_operators_leave_code_and_flag_tables_alone(tables):
    # WMO Table C: 2 01, 2 02 and 2 07 apply to every element other than text, code and
    # flag tables. Here 2 01 131 adds 3 bits and 2 02 129 one decimal to 0 12 001 only.
    values = decode(tables, [201131, 202129, 20003, 31031, 12001, 201000, 202000, 207001, 20003, 207000],
                    bits((5, 9), (1, 1), (51, 15), (7, 9)))
    assert shown(values) == [(20003, 5.0), (31031, 1.0), (12001, 0.01), (20003, 7.0)]


def test_operator_207_scales_widths_and_references(tables):
    # 2 07 002 on scale 1, reference -50, width 12: 19 bits, scale 3, reference -5000.
    values = decode(tables, [207002, 12001, 207000, 12001], bits((5001, 19), (51, 12)))
    assert [v.raw_value for v in values] == [0.001, 0.1]


def test_operators_206_and_208(tables):
    values = decode(tables, [206016, 1001, 1001, 208005, 1015, 208000, 1015],
                    bits((300, 16), (3, 7), (b"HELLO", 40), (b"XYZ", 24)))
    assert [v.data for v in values] == [300.0, 3.0, "HELLO", "XYZ"]
    assert values[2].raw_value == 1005.0


def test_associated_fields(tables):
    values = decode(tables, [204004, 31021, 12101, 101000, 31001, 1001, 204000, 12101],
                    bits((1, 6), (9, 4), (27315, 16), (1, 8), (15, 4), (5, 7), (27315, 16)))
    assert shown(values) == [(31021, "1-bit indicator of quality"), (999999, 9.0), (12101, 273.15), (31001, 1.0),
                             (999999, 15.0), (1001, 5.0), (12101, 273.15)]
    assert values[1].name == "associatedField" and values[1].raw == 9


def test_associated_field_before_a_factor_outside_class_31(tables):
    values = decode(tables, [204002, 101000, 33007, 1001], bits((3, 2), (1, 7), (3, 2), (4, 7)))
    assert shown(values) == [(999999, 3.0), (33007, 1.0), (999999, 3.0), (1001, 4.0)]


def test_markers_and_operators_without_output(tables):
    values = decode(tables, [222000, 222001, 235000, 241001, 243001, 1001], bits((5, 7)))
    assert shown(values) == [(222000, 0.0), (235000, 0.0), (241001, 0.0), (1001, 5.0)]
    assert values[0].name == "operator" and values[0].raw == 0


def bitmap_message(tables, after, data_after):
    """Ten elements, then a bitmap 0, 1, 0, 0 over the last four, then `after`."""
    descriptors = [1001] * 10 + [236000, 101004, 31031] + after
    data = bits(*[(k, 7) for k in range(10)], (0, 1), (1, 1), (0, 1), (0, 1), *data_after)
    return decode(tables, descriptors, data)


def test_bitmap_marks_elements_for_substituted_values(tables):
    values = bitmap_message(tables, [223000, 223255, 223255, 223255, 223255], [(106, 7), (108, 7), (109, 7)])
    tail = shown(values)[-4:]
    assert tail == [(223000, 0.0), (1001, 106.0), (1001, 108.0), (1001, 109.0)]
    assert [v.descriptor for v in values[10:15]] == [236000, 31031, 31031, 31031, 31031]


def test_bitmap_used_again_and_cancelled(tables):
    values = bitmap_message(tables, [223255, 237000, 223255, 237255, 223255], [(6, 7), (16, 7)])
    assert shown(values)[-4:] == [(1001, 6.0), (237000, 0.0), (1001, 16.0), (237255, 0.0)]


def test_difference_statistics_widen_and_shift(tables):
    values = bitmap_message(tables, [225255], [(0, 8)])
    assert values[-1].raw_value == -128.0 and values[-1].descriptor == 1001


def test_bitmap_reference_outside_history(tables):
    descriptors = [1001, 236000, 101003, 31031, 223255, 223255]
    data = bits((1, 7), (0, 1), (0, 1), (0, 1), (3, 7))
    with pytest.raises(ValueError, match="^csv/table parse error: bitmap reference is outside descriptor history$"):
        decode(tables, descriptors, data)


def test_change_reference_values(tables):
    # 2 03 014: new references for 0 07 030 (-400, written as sign and magnitude)
    # until 2 03 255; values use them until 2 03 000.
    descriptors = [203014, 7030, 203255, 7030, 203000, 7030]
    data = bits((1 << 13 | 400, 14), (500, 17), (45000, 17))
    values = decode(tables, descriptors, data)
    assert shown(values) == [(7030, 10.0), (7030, 4100.0)]


def test_signify_character(tables):
    values = decode(tables, [1015, 205003, 1015], bits((b"ONE", 24), (b"TWO", 24), (b"SIX", 24)))
    assert [(v.descriptor, v.name, v.raw_text, v.raw_value, v.raw) for v in values] == [
        (1015, "Station name", "ONE", 1003.0, None),
        (205003, "signifyCharacter", "TWO", 2003.0, None),
        (1015, "Station name", "SIX", 3003.0, None),
    ]


def test_replicating_a_group_that_reads_nothing_is_bounded(tables):
    # A 32-bit factor (2 06 032) repeating an operator that reads no bits.
    descriptors = [206032, 101000, 31001, 201000]
    data = bits((0xFFFFFFFF, 32))
    # The limit is 2**20 steps plus 8 for each bit of section 4.
    limit = 2**20 + 8 * 8 * len(data)
    with pytest.raises(ValueError, match=f"^csv/table parse error: decoding walked more than {limit} descriptors"):
        decode(tables, descriptors, data)


def test_fuzz_input_repeating_an_operator_ends_with_the_step_limit():
    from conftest import DATA
    import quorvel
    data = (DATA / "pybufrkit/fuzz_slow_compressed_operator_repeated.bufr").read_bytes()
    with pytest.raises(ValueError, match="^csv/table parse error: decoding walked more than 1075200 descriptors"):
        _quorvel.decode_values_with_tables(data, quorvel.default_tables())

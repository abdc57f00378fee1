"""Decoding compressed section 4 data: one column of values per element."""

import pytest

from decode_fixtures import column, compressed, make_tables, shown


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    return make_tables(tmp_path_factory.mktemp("tables"))


def test_columns_come_out_subset_by_subset(tables):
    values = compressed(tables, [1001, 1002], *column(1, 7, 2, (0, 1)), *column(10, 10, 3, (0, 5)), subsets=2)
    assert shown(values) == [(1001, 1.0), (1002, 10.0), (1001, 2.0), (1002, 15.0)]


def test_base_value_alone_gives_every_subset_the_same(tables):
    values = compressed(tables, [12101], *column(27315, 16), subsets=3)
    assert [(v.raw, v.raw_value) for v in values] == [(27315, 273.15)] * 3


@pytest.mark.parametrize("nbinc, increments", [(0, ()), (3, (0, 5, 7))])
def test_all_ones_base_makes_every_subset_missing(tables, nbinc, increments):
    values = compressed(tables, [1002], *column(1023, 10, nbinc, increments), subsets=3)
    assert [(v.raw, v.raw_value) for v in values] == [(1023, None)] * 3


def test_all_ones_increment_is_missing_with_the_base_as_raw(tables):
    values = compressed(tables, [1002], *column(10, 10, 2, (0, 3, 1)), subsets=3)
    assert [(v.raw, v.raw_value) for v in values] == [(10, 10.0), (10, None), (11, 11.0)]


def test_class31_and_associated_columns_are_never_missing(tables):
    values = compressed(tables, [204004, 31021, 1002], *column(63, 6), *column(15, 4), *column(1, 10), subsets=2)
    assert shown(values) == [(31021, 63.0), (999999, 15.0), (1002, 1.0)] * 2


def test_text_columns_numbered_column_by_column(tables):
    values = compressed(tables, [1015, 1015], (b"ABC", 24), (0, 6), (b"\0\0\0", 24), (3, 6),
                        (b"ONE", 24), (b"TWO", 24), (b"SIX", 24), subsets=3)
    assert [(v.raw_text, v.raw_value) for v in values] == [
        ("ABC", 1003.0), ("ONE", 4003.0), ("ABC", 2003.0), ("TWO", 5003.0), ("ABC", 3003.0), ("SIX", 6003.0)]


def test_text_increments_keep_the_base_width_in_the_number(tables):
    values = compressed(tables, [1015], (b"ABC", 24), (2, 6), (b"XY", 16), (b"\xff\xff", 16), subsets=2)
    assert [(v.raw_text, v.raw_value) for v in values] == [("XY", 1003.0), (None, 2003.0)]


def test_delayed_replication_with_equal_factors(tables):
    values = compressed(tables, [101000, 31001, 1001], *column(2, 8, 1, (0, 0)), *column(3, 7), *column(4, 7),
                        subsets=2)
    assert shown(values) == [(31001, 2.0), (1001, 3.0), (1001, 4.0)] * 2


def test_delayed_replication_with_varying_factors_fails(tables):
    with pytest.raises(ValueError, match="^csv/table parse error: compressed delayed replication with varying factors is not implemented$"):
        compressed(tables, [101000, 31001, 1001], *column(3, 8, 1, (0, 1)), subsets=2)


def test_zero_subsets_read_bases_and_give_nothing(tables):
    assert compressed(tables, [1001, 101000, 31001, 1002], *column(1, 7), *column(5, 8), subsets=0) == []


def test_markers_become_columns(tables):
    values = compressed(tables, [222000, 1001], *column(1, 7), subsets=2)
    assert shown(values) == [(222000, 0.0), (1001, 1.0)] * 2


def test_signify_character_column(tables):
    values = compressed(tables, [205002, 1015], (b"AB", 16), (0, 6), (b"XYZ", 24), (0, 6), subsets=2)
    assert [(v.descriptor, v.raw_text, v.raw_value) for v in values] == [
        (205002, "AB", 1002.0), (1015, "XYZ", 3003.0), (205002, "AB", 2002.0), (1015, "XYZ", 4003.0)]


def test_change_reference_values_in_compressed_data(tables):
    values = compressed(tables, [203014, 7030, 203255, 7030], (1 << 13 | 400, 14), (0, 6), *column(500, 17),
                        subsets=2)
    assert [v.raw_value for v in values] == [10.0, 10.0]


def test_compressed_new_reference_with_increments_is_refused(tables):
    with pytest.raises(ValueError, match="^csv/table parse error: new reference value for 007030 differs between subsets"):
        compressed(tables, [203014, 7030, 203255], (400, 14), (1, 6), (0, 1), (1, 1), subsets=2)


def test_bitmap_in_compressed_data(tables):
    descriptors = [1001, 1002, 236000, 101002, 31031, 223255]
    values = compressed(tables, descriptors, *column(1, 7), *column(2, 10), *column(1, 1), *column(0, 1),
                        *column(9, 10), subsets=2)
    assert shown(values) == [(1001, 1.0), (1002, 2.0), (236000, 0.0), (31031, 1.0), (31031, 0.0), (1002, 9.0)] * 2


def test_compressed_nesting_limit_message(tmp_path):
    from test_decode_uncompressed import nested_sequences
    deep = nested_sequences(tmp_path / "deep", 65)
    with pytest.raises(ValueError, match="^csv/table parse error: compressed descriptor decode exceeded recursion depth$"):
        compressed(deep, [340000], *column(1, 7), subsets=1)

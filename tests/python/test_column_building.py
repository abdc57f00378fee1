"""The array steps that build the wide and long tables, against plain Python models of them.

Each step has a fast path (counting in a table) and a general one (sorting); both are
driven here, and what they give must be what the model gives row for row."""

import pathlib

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from quorvel import columns, wide_table


def model_ranks(subset, label):
    seen = {}
    out = []
    for s, l in zip(subset, label):
        seen[s, l] = seen.get((s, l), 0) + 1
        out.append(seen[s, l])
    return out


def model_first_appearance(key):
    order = list(dict.fromkeys(key))
    return [order.index(k) for k in key], [key.index(k) for k in order]


subsets_and_labels = st.lists(st.tuples(st.integers(0, 3), st.integers(0, 5)), max_size=60).map(
    lambda rows: sorted(rows, key=lambda r: r[0]))  # subsets never decrease, labels in any order


@settings(max_examples=200, deadline=None)
@given(subsets_and_labels)
def test_ranks_count_each_label_within_its_subset(rows):
    subset = np.array([s for s, _ in rows], dtype=np.int64)
    label = np.array([l for _, l in rows], dtype=np.int64)
    assert wide_table._ranks(subset, label, 6).tolist() == model_ranks(subset.tolist(), label.tolist())


@pytest.mark.parametrize("labels", [6, 1 << 17])  # 16-bit radix sort, and the general sort
def test_ranks_with_many_labels(labels):
    subset = np.array([0, 0, 0, 1, 1, 1, 1])
    label = np.array([5, 2, 5, 2, 2, 5, 2]) if labels == 6 else np.array([70000, 2, 70000, 2, 2, 70000, 2])
    assert wide_table._ranks(subset, label, labels).tolist() == [1, 1, 2, 1, 2, 1, 3]


@pytest.mark.parametrize("subset, label, length", [
    ([0, 0, 1, 1, 2, 2], [5, 2, 5, 2, 5, 2], 2),    # every subset repeats the first: worked out once
    ([0, 0, 1, 1, 2, 2], [5, 2, 5, 2, 2, 5], 0),    # the last differs in order
    ([0, 0, 1, 1, 1, 2], [5, 2, 5, 2, 5, 2], 0),    # subsets of different lengths
    ([0, 0, 2, 2], [5, 2, 5, 2], 2),                # an empty subset between: still one block each
    ([0, 0, 0, 0], [5, 2, 5, 2], 0),                # one subset
])
def test_repeated_subsets_are_found_and_ranked_as_each_alone(subset, label, length):
    subset, label = np.array(subset), np.array(label)
    assert wide_table._repeated_length(subset, label) == length
    assert wide_table._ranks(subset, label, 6).tolist() == model_ranks(subset.tolist(), label.tolist())


@pytest.mark.parametrize("scale", [1, 10**9])  # counted in a table; range too wide: sorted
@settings(max_examples=100, deadline=None)
@given(keys=st.lists(st.integers(0, 20), min_size=1, max_size=60))
def test_first_appearance_numbers(keys, scale):
    key = np.array(keys, dtype=np.int64) * scale
    number, first = wide_table._first_appearance_numbers(key)
    want_number, want_first = model_first_appearance(key.tolist())
    assert number.tolist() == want_number
    assert first.tolist() == want_first


SYNOP = pathlib.Path(__file__).resolve().parents[1] / "data" / "pdbufr" / "synop_three_messages.bufr"


@pytest.mark.parametrize("columns, text_type", [
    (["wigosLocalIdentifierCharacter"], "str"),                 # texts only: pandas strings
    (["wigosLocalIdentifierCharacter", "latitude"], "object"),  # texts beside numbers: objects
])
def test_wide_text_columns_keep_their_type(columns, text_type):
    pytest.importorskip("pandas")
    frame = wide_table.read_bufr(SYNOP, columns=columns)
    assert frame["#1#wigosLocalIdentifierCharacter"].dtype == text_type
    assert frame["#1#wigosLocalIdentifierCharacter"].tolist() == ["1931", "1932", "1933"]
    if "latitude" in columns:
        assert frame["#1#latitude"].dtype == "float64"


@settings(max_examples=60, deadline=None)
@given(dtype=st.sampled_from([np.int8, np.uint8, np.int16, np.int32, np.uint32, np.int64, np.float32, np.float64,
                              np.bool_]),
       counts=st.lists(st.integers(0, 40_000), min_size=1, max_size=12), threads=st.integers(1, 3))
def test_repeat_is_numpys(dtype, counts, threads):
    # Long enough (past 2^16 rows) to be repeated by the engine, on its threads, with
    # zero counts among them; a part may begin inside any run.
    values = (np.arange(len(counts)) % 2 if dtype == np.bool_ else np.arange(len(counts)) * 3 - 7).astype(dtype)
    counts = np.array(counts, dtype=np.int64)
    rows = int(counts.sum())
    got = columns.repeat(values, counts, max(rows, 1 << 16), threads)
    assert got.dtype == values.dtype
    np.testing.assert_array_equal(got, np.repeat(values, counts))


@pytest.mark.parametrize("values, counts, error", [
    (np.arange(3, dtype=np.int8), np.array([1, 2], dtype=np.int64), ValueError),
    (np.arange(2, dtype=np.int8), np.array([1, -2], dtype=np.int64), ValueError),
    (np.arange(2, dtype=np.int8), np.array([1, 2], dtype=np.int32), TypeError),
    (np.arange(2, dtype=np.complex64), np.array([1, 2], dtype=np.int64), TypeError),
])
def test_the_engines_repeat_refuses_what_numpy_would_not_do(values, counts, error):
    from quorvel import _engine

    with pytest.raises(error):
        _engine.repeat(values, counts)


@settings(max_examples=40, deadline=None)
@given(rows=st.integers(1, 700), columns_=st.integers(1, 400), dtype=st.sampled_from([np.float64, np.int64, np.uint64]),
       threads=st.integers(1, 3))
def test_tables_turned_on_their_side_are_numpys_transpose(rows, columns_, dtype, threads):
    # Large tables (past 2^16 cells) are turned by the engine, tile by tile, on its threads;
    # row and column counts of whole and partial tiles alike.
    cells = np.arange(rows * columns_, dtype=dtype) * 3 - 5
    turned = columns.on_side(cells, rows, threads)
    assert turned.dtype == cells.dtype and turned.flags.c_contiguous
    np.testing.assert_array_equal(turned, cells.reshape(rows, columns_).T)


@pytest.mark.parametrize("values, rows, error", [
    (np.arange(6, dtype=np.float64), 4, ValueError),    # rows that do not divide the cells
    (np.arange(6, dtype=np.float64), 0, ValueError),
    (np.arange(6, dtype=np.int32), 2, TypeError),       # cells of 8 octets only
])
def test_the_engines_transpose_refuses_what_is_no_table(values, rows, error):
    from quorvel import _engine

    with pytest.raises(error):
        _engine.transpose(values, rows)


@pytest.mark.parametrize("out_row", [
    [0, 0, 0, 1, 1, 1, 2, 2, 2],   # every table row one block of the same columns: turned on its side
    [0, 0, 0, 2, 2, 2, 3, 3, 3],   # a table row without values (row 1): placed value by value
])
def test_number_cells_of_blocks_are_those_placed_one_by_one(out_row):
    out_row = np.array(out_row)
    column_of_row = np.tile([0, 1, 2], 3)
    values = np.arange(9, dtype=float)
    n = int(out_row.max()) + 1
    placed = wide_table._number_cells(values, column_of_row, out_row, 3, n, 0, 1)
    assert np.array_equal(wide_table._number_cells(values, column_of_row, out_row, 3, n, 3, 1), placed, equal_nan=True)
    assert placed[:, out_row[-1]].tolist() == [6, 7, 8]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 9999), st.integers(0, 14), st.integers(0, 32), st.integers(0, 25),
                          st.integers(0, 61), st.integers(0, 61)), min_size=1, max_size=20))
def test_typical_datetimes_are_those_pandas_assembles(fields):
    pd = pytest.importorskip("pandas")
    dates = np.array(fields, dtype=np.int64)
    names = ("year", "month", "day", "hour", "minute", "second")
    want = pd.to_datetime(pd.DataFrame({name: dates[:, i] for i, name in enumerate(names)}), errors="coerce")
    got = wide_table.typical_datetimes(dates)
    assert got.dtype == want.to_numpy().dtype
    assert np.array_equal(got, want.to_numpy(), equal_nan=True)

"""Columns handed to Arrow in one call (the engine's side of the C data interface),
against the arrays pyarrow builds itself from the same numpy columns."""

import gc
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

pa = pytest.importorskip("pyarrow")

from quorvel import _engine, frames  # noqa: E402


class Exported:
    def __init__(self, capsules):
        self.capsules = capsules

    def __arrow_c_array__(self, requested_schema=None):
        return self.capsules


def imported(columns, metadata=None, nan_is_null=False, threads=1):
    return pa.record_batch(Exported(_engine.arrow_columns(columns, metadata, nan_is_null, threads)))


def expected(name, values, categories, nan_is_null):
    """What pyarrow makes of the same column itself."""
    if categories is None:
        return pa.array(values, from_pandas=nan_is_null)
    return pa.DictionaryArray.from_arrays(pa.array(values, mask=values < 0), pa.array(categories, type=pa.string()))


NUMBER_TYPES = [np.float64, np.float32, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                np.uint64, np.bool_]
CODE_TYPES = [np.int8, np.int16, np.int32, np.int64]


@st.composite
def column_sets(draw):
    rows = draw(st.integers(0, 70))   # around whole octets of bits, and past them
    columns = []
    for i in range(draw(st.integers(0, 5))):
        if draw(st.booleans()):
            dtype = draw(st.sampled_from(NUMBER_TYPES))
            if dtype == np.bool_:
                values = np.array(draw(st.lists(st.booleans(), min_size=rows, max_size=rows)), dtype=bool)
            elif np.issubdtype(dtype, np.floating):
                values = np.array(draw(st.lists(st.floats(allow_nan=True, width=32), min_size=rows, max_size=rows)),
                                  dtype=dtype)
            else:
                info = np.iinfo(dtype)
                values = np.array(draw(st.lists(st.integers(int(info.min), int(info.max)), min_size=rows,
                                                max_size=rows)), dtype=dtype)
            columns.append((f"c{i}", values, None))
        else:
            categories = tuple(draw(st.lists(st.text(max_size=4), min_size=1, max_size=6, unique=True)))
            codes = draw(st.lists(st.integers(-1, len(categories) - 1), min_size=rows, max_size=rows))
            columns.append((f"c{i}", np.array(codes, dtype=draw(st.sampled_from(CODE_TYPES))), categories))
    return rows, columns


@settings(max_examples=300, deadline=None)
@given(column_sets(), st.booleans())
def test_columns_arrive_as_pyarrow_builds_them(made, nan_is_null):
    rows, columns = made
    batch = imported(columns, {"errors": "[]"}, nan_is_null)
    assert batch.num_rows == (rows if columns else 0)
    assert batch.schema.names == [name for name, _, _ in columns]
    assert batch.schema.metadata == {b"errors": b"[]"}
    for (name, values, categories), got in zip(columns, batch.columns):
        want = expected(name, values, categories, nan_is_null)
        assert got.type == want.type
        assert got.null_count == want.null_count
        assert got.is_null().equals(want.is_null())
        if categories is None and values.dtype.kind == "f":   # NaN is not equal to itself
            assert np.array_equal(got.to_numpy(zero_copy_only=False), want.to_numpy(zero_copy_only=False),
                                  equal_nan=True)
        else:
            assert got.equals(want)
        got.validate(full=True)


@settings(max_examples=200, deadline=None)
@given(column_sets(), st.booleans())
def test_batches_of_a_kept_schema_arrive_as_those_imported_whole(made, nan_is_null):
    # Column sets drawn one after another share schemas (names c0, c1, ... of few types), so the
    # schemas kept from earlier examples stand for later ones.
    _, columns = made
    for _ in range(2):
        batch = frames.arrow_batch(columns, {"errors": "[]"}, nan_is_null)
        whole = imported(columns, {"errors": "[]"}, nan_is_null)
        assert batch.schema.equals(whole.schema, check_metadata=True)
        assert batch.num_rows == whole.num_rows
        for got, want in zip(batch.columns, whole.columns):
            assert got.is_null().equals(want.is_null())
            assert got.cast(pa.string()).fill_null("-").equals(want.cast(pa.string()).fill_null("-"))
            got.validate(full=True)


CODES = np.array([0, -1, 1], dtype=np.int8)
KEYED = [("v", np.arange(3.0), None), ("c", CODES, ("x", "y"))]


@pytest.mark.parametrize("columns, metadata", [
    ([("v", np.arange(3.0) + 1, None), ("c", CODES[::-1].copy(), ("p", "q", "r"))], {"errors": "[]"}),  # data only
    ([("w", np.arange(3.0), None), ("c", CODES, ("x", "y"))], {"errors": "[]"}),
    ([("v", np.arange(3.0, dtype=np.float32), None), ("c", CODES, ("x", "y"))], {"errors": "[]"}),
    ([("v", np.arange(3.0), None), ("c", CODES.astype(np.int16), ("x", "y"))], {"errors": "[]"}),
    ([("v", np.arange(3.0), None), ("c", CODES, None)], {"errors": "[]"}),
    ([("v", np.arange(3.0), None), ("c", CODES, ("x", "y")), ("d", CODES, ("z", "y"))], {"errors": "[]"}),
    ([("v", np.arange(3.0), None)], {"errors": "[]"}),
    (KEYED, {"errors": "[1]"}),
    (KEYED, {"errors": "[]", "more": ""}),
    (KEYED, None),
])
def test_import_keys_are_equal_where_schemas_are(columns, metadata):
    def key(columns, metadata):
        return _engine.arrow_import_key(*_engine.arrow_columns(columns, metadata))[0]

    same = imported(KEYED, {"errors": "[]"}).schema.equals(imported(columns, metadata).schema, check_metadata=True)
    assert (key(KEYED, {"errors": "[]"}) == key(columns, metadata)) == same


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_long_columns_are_packed_on_threads_as_pyarrow_builds_them(threads):
    # Past 2^21 rows and not whole octets of bits, so that parts of 64-row blocks
    # are packed on several threads; a null or a past code in any part is seen.
    rows = (1 << 21) + 3
    rng = np.random.default_rng(5)
    numbers = rng.normal(size=rows)
    numbers[rng.integers(0, rows, 500)] = np.nan
    codes = rng.integers(-1, 3, rows).astype(np.int8)
    last_null = np.zeros(rows, dtype=np.int16)
    last_null[-1] = -1
    columns = [("flag", rng.integers(0, 2, rows).astype(bool), None), ("value", numbers, None),
               ("code", codes, ("a", "b", "c")), ("last_null", last_null, ("x",)),
               ("no_null", np.zeros(rows, dtype=np.int32), ("x",)), ("all_null", np.full(rows, -1, np.int8), ("x",))]
    batch = imported(columns, None, True, threads)
    for (name, values, categories), got in zip(columns, batch.columns):
        want = expected(name, values, categories, True)
        assert got.null_count == want.null_count, name
        assert got.is_null().equals(want.is_null()), name
        got.validate(full=True)
    past = np.zeros(rows, dtype=np.int8)
    past[-1] = 1
    with pytest.raises(ValueError, match="past its 1 categories"):
        imported([("past", past, ("x",))], None, False, threads)


@pytest.mark.parametrize("rows", [9, 64, 1 << 21])
def test_booleans_of_any_octet_are_true_where_it_is_not_zero(rows):
    # numpy takes any octet that is not zero as True (a view of other octets gives such
    # booleans): packed eight at a time, octets 2, 128 and 255 must not read as False.
    octets = np.resize(np.array([0, 2, 255, 1, 128, 0, 0, 3, 7, 64, 0], dtype=np.uint8), rows)
    flags = octets.view(np.bool_)
    got = imported([("b", flags, None)], None, False, 2).column(0)
    assert got.to_numpy(zero_copy_only=False).tolist() == (octets != 0).tolist()


def test_texts_are_utf8_and_metadata_is_kept():
    batch = imported([("t", np.array([1, 0, -1], dtype=np.int8), ("°C", "Zürich"))], {"k": "välue", "e": ""})
    assert batch.column(0).to_pylist() == ["Zürich", "°C", None]
    assert batch.schema.metadata == {"k".encode(): "välue".encode(), b"e": b""}


def test_the_table_outlives_the_arrays_it_was_lent():
    values = np.arange(1000, dtype=np.float64)
    base = sys.getrefcount(values)
    table = pa.Table.from_batches([imported([("v", values, None)])])
    assert sys.getrefcount(values) > base   # lent, not copied
    del values
    gc.collect()
    assert table.column("v").to_numpy()[-3:].tolist() == [997.0, 998.0, 999.0]


def test_capsules_never_imported_give_their_arrays_back():
    values = np.arange(10, dtype=np.int32)
    base = sys.getrefcount(values)
    capsules = _engine.arrow_columns([("v", values, None), ("w", values, tuple("abcdefghij"))])
    assert sys.getrefcount(values) == base + 2
    del capsules
    assert sys.getrefcount(values) == base


@pytest.mark.parametrize("columns, error, text", [
    ([("a", np.zeros(3), None), ("b", np.zeros(4), None)], ValueError, "has 4 rows, not 3"),
    ([("a", np.zeros(3, dtype=complex), None)], TypeError, "no type for"),
    ([("a", np.zeros((2, 2)), None)], TypeError, "no type for"),
    ([("a", np.array(["x"], dtype=object), None)], (TypeError, ValueError), None),
    ([("a", np.zeros(3), ("x",))], TypeError, "must be signed integers"),
    ([("a", np.zeros(3, dtype=np.uint8), ("x",))], TypeError, "must be signed integers"),
    ([("a", np.array([0, 2, -1], dtype=np.int16), ("x", "y"))], ValueError, "code past its 2 categories"),
    ([("a", np.array([0], dtype=np.int8), ())], ValueError, "code past its 0 categories"),
    # Codes of one octet are looked at eight a word: the first code past, the greatest, one in the last rows.
    ([("a", np.array([0, 3, -1], dtype=np.int8), ("x", "y", "z"))], ValueError, "code past its 3 categories"),
    ([("a", np.array([127] + [0] * 70, dtype=np.int8), ("x",))], ValueError, "code past its 1 categories"),
    ([("a", np.array([-1] * 69 + [2], dtype=np.int8), ("x", "y"))], ValueError, "code past its 2 categories"),
    ([("a", np.zeros(3, dtype=np.int8), ("x", 1))], TypeError, None),
    ([("a", np.zeros(3)[::2], None)], (BufferError, ValueError), None),
    ([("a", np.zeros(3))], TypeError, None),
    ([(1, np.zeros(3), None)], TypeError, None),
])
def test_columns_arrow_cannot_take_are_refused(columns, error, text):
    with pytest.raises(error, match=text):
        _engine.arrow_columns(columns)


def test_metadata_must_be_texts():
    with pytest.raises(TypeError, match="metadata"):
        _engine.arrow_columns([("a", np.zeros(1), None)], {"k": 1})


def test_a_refused_column_gives_back_the_arrays_of_the_columns_before_it():
    values = np.arange(10, dtype=np.int32)
    base = sys.getrefcount(values)
    with pytest.raises(TypeError):
        _engine.arrow_columns([("v", values, None), ("bad", np.zeros(10, dtype=complex), None)])
    assert sys.getrefcount(values) == base

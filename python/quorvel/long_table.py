"""The long table: one row per value (:func:`read_values`, :func:`read_values_arrow`,
and the command line's ``decode`` and ``convert --long``).

It is built one way for all of them: :func:`long_columns` gives numeric columns
as the engine made them (no copy) and text columns as integer codes into their
distinct texts (:class:`Coded`), which become pandas Categoricals and Arrow
dictionary arrays as they are, without a Python object per row.
"""

from __future__ import annotations

import functools
import json
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from quorvel.columns import Columns, Tables, decode, per_message_row
from quorvel.context import context_array_name, context_columns
from quorvel.extras import require
from quorvel.frames import arrow_batch, frame_of_blocks
from quorvel.sources import Source

if TYPE_CHECKING:
    import pandas
    import pyarrow

#: The kinds of values, as the engine codes them.
KIND_CATEGORIES = ("element", "text", "associated", "marker")
#: Distinct texts of at most this many are kept for the life of the process (a feed of
#: messages of one kind meets the same element names, keys and units call after call).
CACHED_CATEGORIES = 4096


@dataclass
class Coded:
    """A text column as codes into its distinct texts: ``codes[i]`` is row i's index
    into ``categories``, -1 where the row has no text."""

    codes: np.ndarray              # int8, int16 or int32: the narrowest for the categories
    categories: tuple[str, ...]    # distinct

    def values(self) -> np.ndarray:
        """Per row: its text, or None (a Python object per row: for printing)."""
        return np.array(self.categories + (None,), dtype=object)[self.codes]


LongColumn = Union[np.ndarray, Coded]


def as_values(column: LongColumn) -> np.ndarray:
    """A column with a value per row: a Coded one's texts, or None."""
    return column.values() if isinstance(column, Coded) else column


def _code_type(categories: int) -> type:
    """The narrowest integer type pandas keeps codes of this many categories in, so that
    it need not convert them."""
    return next(t for t in (np.int8, np.int16, np.int32, np.int64) if categories < np.iinfo(t).max)


def distinct_texts(texts: tuple[str | None, ...]) -> tuple[np.ndarray, tuple[str, ...]]:
    """The distinct texts of `texts` (None left out), sorted, and per entry of `texts` its
    index among them (-1 for None), with one more entry, -1, at the end: an index of -1
    into the result reads it."""
    if len(texts) <= CACHED_CATEGORIES:
        return _distinct_texts_cached(texts)
    return _distinct_texts(texts)


def _distinct_texts(texts: tuple[str | None, ...]) -> tuple[np.ndarray, tuple[str, ...]]:
    categories = tuple(sorted({t for t in texts if t is not None}))
    number = {text: i for i, text in enumerate(categories)}
    index = np.array([number.get(t, -1) if t is not None else -1 for t in texts] + [-1],
                     dtype=_code_type(len(categories)))
    index.flags.writeable = False
    return index, categories


_distinct_texts_cached = functools.lru_cache(maxsize=256)(_distinct_texts)


def long_columns(columns: Columns) -> dict[str, LongColumn]:
    """The long table's columns in order: numbers as numpy arrays (the engine's own where
    it made them), texts as Coded; the context columns last when the decode made them."""
    a = columns.arrays
    messages = columns.messages
    file_index, files = distinct_texts(tuple(messages.files))

    def engine_coded(name: str) -> Coded:
        return Coded(a[name + "_code"], columns.code_texts[name])

    return {
        "file": Coded(per_message_row(columns, file_index[messages.source]), files),
        # Counters are int32, as the engine gives positions and codes: half the memory of int64.
        "message": per_message_row(columns, messages.message.astype(np.int32)),
        "subset": a["subset"],
        "position": a["position"],
        "descriptor": a["descriptor"],
        "kind": engine_coded("kind"),
        "key": engine_coded("key"),
        "name": engine_coded("name"),
        "value": a["value"],
        "text": engine_coded("text"),
        "missing": a["missing"],
        "unit": engine_coded("unit"),
        "meaning": engine_coded("meaning"),
        "raw": a["raw"],
        **(context_columns(a) if context_array_name(0) in a else {}),
    }


def read_values(source: Source, *, tables: Tables | None = None, definitions: str | os.PathLike | None = None,
                errors: str = "raise", threads: int | None = None, context: bool = False) -> "pandas.DataFrame":
    """Every value of every message as a long DataFrame, one row per value.

    Columns: ``file``, ``message`` (1, 2, ... within its file), ``subset`` and
    ``position`` (from 1), ``descriptor`` (999999 for an associated field,
    205YYY for 2 05 characters), ``kind`` ("element", "text", "associated",
    "marker"), ``key``, ``name``, ``value`` (float64, NaN when missing or not a
    number), ``text``, ``missing``, ``unit``, ``meaning``, ``raw``.

    ``source``: bytes, a path, a directory or glob pattern (files in sorted
    order), an open binary file, or an iterable of those. ``tables``: a
    TableSet for every message (default: the bundled WMO tables of the version
    each message declares), or a dict from table choice to TableSet, a choice
    being a master table version or (master table, master version, centre,
    sub-centre, local version);
    ``definitions``: an ecCodes-style definitions root, tables chosen per
    message (local tables included). ``errors``: "raise" stops at the first bad
    message; "skip" and "warn" decode every good one and list the bad ones in
    ``df.attrs["errors"]``. ``threads``: decoding threads (default: one per core).

    ``context=True`` adds, after ``raw``, the qualifiers in force at each value
    (float64, NaN where none is): ``sensorHeight`` (m, 0 07 032: above local ground
    or deck), ``sensorHeightAboveWater`` (m, 0 07 033),
    ``timePeriod`` and ``timePeriodEnd`` (s, 0 04 023-026 and 0 04 086; a lone
    period, or the start and end of a pair such as -12 h to 0 h), ``pressureLevel``
    (Pa, 0 07 004), ``heightLevel`` (m, 0 07 002/007/009/010), and the code figures of
    ``verticalSoundingSignificance`` (0 08 001),
    ``extendedVerticalSoundingSignificance`` (0 08 042),
    ``verticalSignificanceSurfaceObservations`` (0 08 002), ``firstOrderStatistics``
    (0 08 023) and ``timeSignificance`` (0 08 021). A qualifier holds for itself and
    the values after it in its subset until a value of its kind replaces it, a
    missing value of its element cancels it or the replication it was given in
    ends (see :mod:`quorvel.context`).
    """
    require("pandas", "pandas")
    return long_frame(decode(source, tables, definitions, errors, threads, context=context))


def long_frame(columns: Columns) -> "pandas.DataFrame":
    """The long table of decoded columns, as :func:`read_values` gives it."""
    built = long_columns(columns)
    frame = frame_of_blocks(list(built), [(_pandas_column(column), [i]) for i, column in enumerate(built.values())],
                            columns.rows())
    frame.attrs["errors"] = columns.errors
    return frame


def _pandas_column(column: LongColumn) -> Any:
    if isinstance(column, Coded):
        import pandas as pd

        dtype = _kind_dtype() if column.categories == KIND_CATEGORIES else _pandas_dtype(column.categories)
        return pd.Categorical.from_codes(column.codes, dtype=dtype, validate=False)
    return column


@functools.cache
def _kind_dtype() -> Any:
    import pandas as pd

    return pd.CategoricalDtype(list(KIND_CATEGORIES))   # categories of pandas' own text type


def _pandas_dtype(categories: tuple[str, ...]) -> Any:
    """A categorical dtype of these categories; pandas checks categories as it makes one,
    so those met often are made once."""
    return (_pandas_dtype_cached if len(categories) <= CACHED_CATEGORIES else _make_pandas_dtype)(categories)


def _make_pandas_dtype(categories: tuple[str, ...]) -> Any:
    import pandas as pd

    return pd.CategoricalDtype(pd.Index(categories, dtype=object))


_pandas_dtype_cached = functools.lru_cache(maxsize=256)(_make_pandas_dtype)


def read_values_arrow(source: Source, *, tables: Tables | None = None,
                      definitions: str | os.PathLike | None = None, errors: str = "raise",
                      threads: int | None = None, context: bool = False) -> "pyarrow.Table":
    """The table of :func:`read_values` as a ``pyarrow.Table`` (text columns dictionary-encoded,
    as the categoricals of :func:`read_values`); bad messages in its schema metadata."""
    require("pyarrow", "arrow")
    columns = decode(source, tables, definitions, errors, threads, context=context)
    return long_arrow(columns)


def long_arrow(columns: Columns, nan_is_null: bool = False, with_errors: bool = True) -> "pyarrow.Table":
    """The long table of decoded columns, as :func:`read_values_arrow` gives it; with
    `nan_is_null`, a NaN value is null (as the files the command line writes have it);
    `with_errors` False leaves the bad messages out of its metadata (the command line
    reports them itself)."""
    import pyarrow as pa

    built = long_columns(columns)
    # One import for the whole table: numbers are lent as they are, codes become the
    # indices of dictionary arrays; a pyarrow call per column would cost more than
    # the decode of a small message.
    errors = {"errors": json.dumps(list(columns.errors)) if len(columns.errors) else "[]"} if with_errors else None
    batch = arrow_batch([_arrow_column(name, column) for name, column in built.items()], errors, nan_is_null,
                        columns.threads)
    return pa.Table.from_batches([batch])


def _arrow_column(name: str, column: LongColumn) -> tuple[str, np.ndarray, tuple[str, ...] | None]:
    """A column as the engine hands it to Arrow: numbers as they are, codes with their texts."""
    if isinstance(column, Coded):
        return name, column.codes, column.categories
    return name, np.ascontiguousarray(column), None

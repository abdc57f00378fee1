"""The long table: one row per value (:func:`read_values`, :func:`read_values_arrow`,
and the command line's ``decode`` and ``convert --long``)."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from quorvel import bundled
from quorvel.columns import (Columns, Tables, decode, element_field, per_message_row, per_subset_row, take,
                             texts_of_rows)
from quorvel.extras import require
from quorvel.sources import Source

if TYPE_CHECKING:
    import pandas
    import pyarrow

KIND_NAMES = np.array(["element", "text", "associated", "marker", "text"], dtype=object)
# The engine's kinds (element, text, associated, marker, 2 05 text) as codes into KIND_CATEGORIES.
KIND_CATEGORIES = ["element", "text", "associated", "marker"]
KIND_CODES = np.array([0, 1, 2, 3, 1], dtype=np.int8)
# Names of the values that are not Table B elements, as the object path gives them.
FIXED_NAMES = {2: "associatedField", 3: "operator", 4: "signifyCharacter"}


def _names(columns: Columns) -> np.ndarray:
    names = element_field(columns, 2)
    kind = columns.arrays["kind"]
    for k, name in FIXED_NAMES.items():
        names[kind == k] = name
    return names


def _meaning_codes(columns: Columns) -> tuple[np.ndarray, np.ndarray, list]:
    """The rows of code- and flag-table values, per such row an index into a list of
    meanings (-1: none known), and that list. A missing value has no meaning."""
    arrays = columns.arrays
    element = arrays["element"]
    is_coded = np.zeros(len(columns.elements) + 1, dtype=bool)  # the last entry: no element (-1)
    is_coded[list(_coded_elements(columns))] = True
    if not is_coded.any():
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), []
    coded = np.flatnonzero(take(is_coded, element, columns.threads) & ~arrays["missing"])
    if len(coded) == 0:
        return coded, np.zeros(0, dtype=np.int64), []
    pairs, inverse = _distinct_pairs(element[coded].astype(np.int64), arrays["raw"][coded])
    meanings = [_meaning_of(columns, int(e), int(r)) for e, r in pairs.T]
    lookup = np.array([-1 if m is None else i for i, m in enumerate(meanings)], dtype=np.int64)
    return coded, lookup[inverse.reshape(-1)], meanings


def _distinct_pairs(element: np.ndarray, raw: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct (element, raw) pairs, sorted, as columns of a 2-row array, and per row its pair.

    Pairs are packed into one integer for the sort where raws fit in 40 bits
    (code and flag tables are far narrower); sorting pairs as such is slow."""
    if raw.max() < 1 << 40 and element.max() < 1 << 22:
        # Where each element's raws span a small range, pairs are counted in a
        # table (element after element, raw after raw: the sorted order) instead.
        top = np.zeros(int(element.max()) + 1, dtype=np.int64)
        np.maximum.at(top, element, raw.astype(np.int64))
        ends = np.cumsum(top + 1)
        if ends[-1] <= 4 * len(raw) + (1 << 16):
            slot = ends[element] - top[element] - 1 + raw.astype(np.int64)
            present = np.bincount(slot, minlength=int(ends[-1])) > 0
            number = np.cumsum(present) - 1
            slots = np.flatnonzero(present)
            pair_element = np.searchsorted(ends, slots, side="right")
            return np.stack([pair_element, slots - (ends[pair_element] - top[pair_element] - 1)]), number[slot]
        keys, inverse = np.unique((element << 40) | raw.astype(np.int64), return_inverse=True)
        return np.stack([keys >> 40, keys & ((1 << 40) - 1)]), inverse.reshape(-1)
    pairs, inverse = np.unique(np.stack([element, raw.astype(np.int64)]), axis=1, return_inverse=True)
    return pairs, inverse.reshape(-1)


def _meanings(columns: Columns) -> np.ndarray:
    """Per row: the meaning, or None."""
    rows, codes, meanings = _meaning_codes(columns)
    per_row = np.full(len(columns.arrays["value"]), None, dtype=object)
    per_row[rows] = np.array(meanings + [None], dtype=object)[codes]  # code -1 reads the last: None
    return per_row


def _coded_elements(columns: Columns) -> set[int]:
    coded = set(columns.meanings)
    if columns.bundled:
        coded |= {i for i, e in enumerate(columns.elements) if e[3].upper() == "FLAG TABLE"}
    return coded


def _meaning_of(columns: Columns, element: int, raw: int) -> str | None:
    from_tables = columns.meanings.get(element, {}).get(raw)
    if from_tables is not None or not columns.bundled:
        return from_tables
    # Flag tables: the meanings of the set bits (bundled tables only).
    code = columns.elements[element][0]
    definition = bundled.newest_tables().get_element(code)
    return None if definition is None else bundled.code_flags().flag_meaning(code, raw, definition.width)


def _categorical(codes: np.ndarray | None, categories: list, rows: int = 0,
                 at: tuple[np.ndarray, np.ndarray] | None = None, threads: int = 1,
                 repeats: np.ndarray | None = None) -> Any:
    """A pandas Categorical from per-row codes (-1: none) into `categories`, which may
    repeat or hold None. With `at` (rows, codes), those rows take those codes; with
    `codes` None, the other rows (of `rows`) have none. With `repeats`, code i
    stands for the next repeats[i] rows."""
    import pandas as pd

    given = np.array(list(categories) + [None], dtype=object)  # code -1 reads the last: None
    present = np.array([c is not None for c in given])
    unique, remap = np.unique(given[present].astype(str), return_inverse=True) if present.any() else (
        np.array([], dtype=str), np.array([], dtype=np.int64))
    # Codes in the narrowest type pandas keeps for this many categories, so it need not convert them.
    code_type = next(t for t in (np.int8, np.int16, np.int32, np.int64) if len(unique) < np.iinfo(t).max)
    to_unique = np.full(len(given), -1, dtype=code_type)
    to_unique[np.flatnonzero(present)] = remap.reshape(-1)
    if codes is None:
        per_row = np.full(rows, -1, dtype=code_type)
    elif repeats is not None:
        per_row = np.repeat(to_unique[codes], repeats)
    else:
        per_row = take(to_unique, codes, threads)
    if at is not None:
        per_row[at[0]] = to_unique[at[1]]
    return pd.Categorical.from_codes(per_row, categories=pd.Index(unique, dtype=object), validate=False)


def long_columns(columns: Columns, categorical: bool = False) -> dict[str, np.ndarray]:
    """The long table's columns; with `categorical`, string columns as pandas Categoricals
    (one string per distinct value rather than per row)."""
    a = columns.arrays
    messages = columns.messages
    element = a["element"]
    out = {
        "file": None,
        # Counters are int32, as the engine gives positions and codes: half the memory of int64.
        "message": per_message_row(columns, messages.message.astype(np.int32)),
        "subset": per_subset_row(columns, columns.subset_number.astype(np.int32)),
        "position": a["position"],
        "descriptor": a["descriptor"],
        "kind": None,
        "key": None, "name": None,
        "value": a["value"],
        "text": None,
        "missing": a["missing"],
        "unit": None, "meaning": None,
        "raw": a["raw"],
    }
    if categorical:
        import pandas as pd

        # Values without a Table B entry (associated fields, operators, 2 05 texts) are
        # few: their names, fixed per kind, are set row by row after the rest.
        fixed = np.full(len(KIND_CODES), -1, dtype=np.int64)
        for k in FIXED_NAMES:
            fixed[k] = len(columns.elements) + k
        names = [e[2] for e in columns.elements] + [None, None] + [FIXED_NAMES[k] for k in sorted(FIXED_NAMES)]
        unnamed = np.flatnonzero(element < 0)
        meaning_rows, meaning_codes, meanings = _meaning_codes(columns)
        n = len(element)
        threads = columns.threads
        out.update(
            kind=pd.Categorical.from_codes(take(KIND_CODES, a["kind"], threads), categories=KIND_CATEGORIES),
            file=_categorical(messages.source, messages.files, repeats=messages.values),
            key=_categorical(element, [e[1] or None for e in columns.elements], threads=threads),
            name=_categorical(element, names, at=(unnamed, fixed[a["kind"][unnamed]]), threads=threads),
            unit=_categorical(element, [e[3] for e in columns.elements], threads=threads),
            text=_categorical(None, columns.texts, n, at=(columns.text_rows, columns.text_of_rows)),
            meaning=_categorical(None, meanings, n, at=(meaning_rows, meaning_codes)),
        )
    else:
        out.update(
            kind=KIND_NAMES[a["kind"]],
            file=np.array(messages.files, dtype=object)[per_message_row(columns, messages.source)],
            key=element_field(columns, 1), name=_names(columns), unit=element_field(columns, 3),
            text=texts_of_rows(columns), meaning=_meanings(columns),
        )
    return out


def read_values(source: Source, *, tables: Tables | None = None, definitions: str | os.PathLike | None = None,
                errors: str = "raise", threads: int | None = None) -> "pandas.DataFrame":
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
    """
    require("pandas", "pandas")
    return long_frame(decode(source, tables, definitions, errors, threads))


def long_frame(columns: Columns) -> "pandas.DataFrame":
    """The long table of decoded columns, as :func:`read_values` gives it."""
    import pandas as pd

    # The columns become the frame's as they are: pandas would otherwise copy each
    # into blocks of one type. The decoded columns are the engine's own memory,
    # lent writable, and each Columns makes one frame, so none is copied.
    frame = pd.DataFrame(long_columns(columns, categorical=True), copy=False)
    frame.attrs["errors"] = columns.errors
    return frame


def read_values_arrow(source: Source, *, tables: Tables | None = None,
                      definitions: str | os.PathLike | None = None, errors: str = "raise",
                      threads: int | None = None) -> "pyarrow.Table":
    """The table of :func:`read_values` as a ``pyarrow.Table``; bad messages in its schema metadata."""
    pa = require("pyarrow", "arrow")
    columns = decode(source, tables, definitions, errors, threads)
    table = pa.table({name: pa.array(values) for name, values in long_columns(columns).items()})
    import json

    return table.replace_schema_metadata({"errors": json.dumps(columns.errors)})



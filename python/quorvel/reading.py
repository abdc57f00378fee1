"""From files to tables: every message of many sources decoded into columns.

The engine (``quorvel._engine``) decodes in C++ into plain arrays; this module
turns sources into buffers, the arrays into numpy columns, and those into a
pandas DataFrame (long form, one row per value: :func:`read_values`; wide form,
one row per report: :func:`read_bufr`) or a pyarrow Table.
"""

from __future__ import annotations

import functools
import glob
import io
import os
import pathlib
import warnings
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, Union

import numpy as np

import _quorvel
from quorvel import _engine
from quorvel.meanings import CodeFlagTables

if TYPE_CHECKING:
    import pandas
    import pyarrow

#: A TableSet for every message, or one per table choice (a master table version, or
#: (master table, master version, centre, sub-centre, local version)).
Tables = Union[_quorvel.TableSet, Mapping[Union[int, tuple[int, int, int, int, int]], _quorvel.TableSet]]
Source = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", io.BufferedIOBase, Iterable[Any]]

KIND_NAMES = np.array(["element", "text", "associated", "marker", "text"], dtype=object)
# The engine's kinds (element, text, associated, marker, 2 05 text) as codes into KIND_CATEGORIES.
KIND_CATEGORIES = ["element", "text", "associated", "marker"]
KIND_CODES = np.array([0, 1, 2, 3, 1], dtype=np.int8)
# Names of the values that are not Table B elements, as the object path gives them.
FIXED_NAMES = {2: "associatedField", 3: "operator", 4: "signifyCharacter"}
ERRORS = ("raise", "skip", "warn")


class DecodeError(ValueError):
    """A message could not be decoded; the text names file, message number and offset."""


class DecodeWarning(UserWarning):
    """A message was skipped (``errors="warn"``)."""


class TablesWarning(UserWarning):
    """A message declares tables newer than the bundled ones."""


class Message(NamedTuple):
    """One message found in a source by :func:`iter_messages`."""

    source: str   #: file name, or "<bytes>" / "<stream>"
    offset: int   #: of the "BUFR" marker in the source
    length: int   #: declared total length
    edition: int
    data: bytes   #: the message's octets (empty when its frame is bad)
    error: str | None  #: why the frame cannot be a message, or None


# --- sources -------------------------------------------------------------------

def _is_pattern(text: str) -> bool:
    return any(c in text for c in "*?[")


class FilePart(NamedTuple):
    """Whole messages cut from a larger source, named and numbered as in that source.

    ``data`` starts at a message's marker (``offset`` in the file) and ends after
    a message; ``first_message`` is the number of its first message in the file.
    """

    name: str
    data: Any
    offset: int = 0
    first_message: int = 1


def files_of(path: str) -> list[str]:
    """The files a path stands for: a directory's files (recursively, sorted),
    a glob pattern's matches (sorted), or the path itself."""
    if os.path.isdir(path):
        return [str(p) for p in sorted(p for p in pathlib.Path(path).rglob("*") if p.is_file())]
    if isinstance(path, str) and _is_pattern(path) and not os.path.exists(path):
        return [name for name in sorted(glob.glob(path, recursive=True)) if os.path.isfile(name)]
    return [path]


def _expand(source: Source) -> Iterator[FilePart]:
    """A FilePart for each buffer a source stands for, in order."""
    if isinstance(source, FilePart):
        yield source
    elif isinstance(source, (bytes, bytearray, memoryview)):
        yield FilePart("<bytes>", source)
    elif isinstance(source, (str, os.PathLike)):
        for name in files_of(os.fspath(source)):
            yield FilePart(name, pathlib.Path(name).read_bytes())
    elif hasattr(source, "read"):
        yield FilePart(getattr(source, "name", "<stream>"), source.read())
    elif isinstance(source, Iterable):
        item: Any
        for item in source:
            yield from _expand(item)
    else:
        raise TypeError(f"cannot read BUFR from {type(source).__name__}")


def iter_messages(source: Source) -> Iterator[Message]:
    """Every BUFR message of a source, with where it was found.

    Junk between messages (bulletin headers, padding) is skipped. A marker
    whose frame cannot be a message (its declared length runs past the data,
    or it does not end in "7777") is given with ``error`` set, and the scan
    goes on after it. Editions 2, 3 and 4 are all given.
    """
    for part in _expand(source):
        view = memoryview(part.data)
        for offset, length, edition, error in _engine.scan(part.data):
            octets = b"" if error else bytes(view[offset : offset + length])
            yield Message(part.name, part.offset + offset, length, edition, octets, error)


# --- tables --------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _bundled_tables() -> _quorvel.TableSet:
    from quorvel import default_tables

    return default_tables()


def _bundled_store() -> pathlib.Path:
    from quorvel import WMO_TABLES_DIR

    return WMO_TABLES_DIR.parent / "wmo_versions"


@functools.lru_cache(maxsize=None)
def bundled_version_range() -> tuple[int, int]:
    """The oldest and newest WMO master table versions among the bundled tables."""
    with (_bundled_store() / "elements.tsv").open(encoding="utf-8") as f:
        next(f)
        ranges = [line.split("\t", 2)[:2] for line in f]
    return min(int(first) for first, _ in ranges), max(int(last) for _, last in ranges)


def newest_bundled_version() -> int:
    """The newest WMO master table version among the bundled tables."""
    return bundled_version_range()[1]


def bundled_version_for(declared: int) -> int:
    """The bundled version the engine reads a message declaring `declared` with:
    itself, else the oldest or the newest bundled one."""
    oldest, newest = bundled_version_range()
    return min(max(declared, oldest), newest)


@functools.lru_cache(maxsize=None)
def _bundled_code_flags() -> CodeFlagTables:
    from quorvel import WMO_TABLES_DIR

    return CodeFlagTables(WMO_TABLES_DIR)


# --- decoding into columns -----------------------------------------------------

@dataclass
class Columns:
    """The engine's output as numpy columns, one row per value, plus per-message records."""

    arrays: dict[str, np.ndarray]
    messages: list[dict]          # one per message found: source, offset, ..., error
    errors: list[dict]            # the bad messages: file, message, offset, edition, error
    subset_message: np.ndarray    # per subset: row number in `messages`
    subset_number: np.ndarray     # per subset: 1, 2, ... within its message
    subset_starts: np.ndarray
    elements: list[tuple[int, str, str, str]]  # per element number: code, key, name, unit
    meanings: dict[int, dict[int, str]]        # element number -> raw -> code-table meaning
    texts: list[str]
    bundled: bool                              # decoded with the bundled tables


def _check_errors_argument(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERRORS))}, not {errors!r}")


def _default_threads(threads: int | None) -> int:
    if threads is None:
        return os.cpu_count() or 1
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def _decode(source: Source, tables, definitions, errors: str, threads: int | None) -> Columns:
    """Every message of a source decoded into columns; bad messages reported as `errors` says."""
    _check_errors_argument(errors)
    parts = list(_expand(source))
    bundled = tables is None and definitions is None
    choice: dict[str, Any]
    if bundled:
        from quorvel import WMO_TABLES_DIR

        choice = {"bundled": str(_bundled_store()), "code_flags": str(WMO_TABLES_DIR)}
    elif tables is not None:
        choice = {"tables": dict(tables) if isinstance(tables, Mapping) else tables}
    else:
        choice = {"definitions": os.fspath(definitions)}
    result = _engine.decode([part.data for part in parts], threads=_default_threads(threads), **choice)
    messages, bad = [], []
    newer: set[int] = set()
    counts: dict[int, int] = {}
    for source_index, offset, length, edition, header, error, first_subset, subsets, first_value, values in (
            result["messages"]):
        part = parts[source_index]
        counts[source_index] = number = counts.get(source_index, part.first_message - 1) + 1
        record = {"file": part.name, "message": number, "offset": part.offset + offset, "length": length,
                  "edition": edition, "header": header, "error": error, "first_subset": first_subset,
                  "subsets": subsets, "first_value": first_value, "values": values}
        messages.append(record)
        if bundled and header is not None and header["master_version"] > newest_bundled_version():
            newer.add(header["master_version"])
        if error is not None:
            bad.append(_bad_record(record))
    if newer:
        warnings.warn(f"master table version {max(newer)} is newer than the newest bundled tables "
                      f"(version {newest_bundled_version()}); decoded with those", TablesWarning, stacklevel=3)
    _report(bad, errors)

    n = len(result["value"])
    arrays = {name: np.frombuffer(result[name], dtype=dtype) for name, dtype in (
        ("descriptor", np.uint32), ("kind", np.uint8), ("missing", np.bool_), ("value", np.float64),
        ("raw", np.uint64), ("text", np.int32), ("element", np.int32))}
    starts = np.frombuffer(result["subset_starts"], dtype=np.uint64).astype(np.int64)
    subsets_per_message = np.array([m["subsets"] for m in messages], dtype=np.int64)
    subset_message = np.repeat(np.arange(len(messages)), subsets_per_message)
    first_subset = np.repeat(np.array([m["first_subset"] for m in messages], dtype=np.int64), subsets_per_message)
    subset_number = np.arange(len(starts)) - first_subset + 1
    arrays["subset_index"] = np.repeat(np.arange(len(starts)), np.diff(np.append(starts, n)))
    arrays["position"] = np.arange(n) - starts[arrays["subset_index"]] + 1
    return Columns(arrays, messages, bad, subset_message, subset_number, starts,
                   result["elements"], result["meanings"], result["texts"], bundled)


def slice_messages(columns: Columns, start: int, stop: int) -> Columns:
    """The decoded columns of messages `start` to `stop` (positions in ``columns.messages``)."""
    subsets = len(columns.subset_starts)
    rows = len(columns.arrays["value"])
    first_subset, end_subset = np.searchsorted(columns.subset_message, [start, stop])
    first_row, end_row = (int(columns.subset_starts[i]) if i < subsets else rows for i in (first_subset, end_subset))
    arrays = {name: array[first_row:end_row] for name, array in columns.arrays.items()}
    arrays["subset_index"] = arrays["subset_index"] - first_subset
    messages = columns.messages[start:stop]
    part = Columns(arrays, messages, [_bad_record(m) for m in messages if m["error"] is not None],
                   columns.subset_message[first_subset:end_subset] - start,
                   columns.subset_number[first_subset:end_subset],
                   columns.subset_starts[first_subset:end_subset] - first_row,
                   columns.elements, columns.meanings, columns.texts, columns.bundled)
    return part


def _bad_record(message: dict) -> dict:
    return {key: message[key] for key in ("file", "message", "offset", "edition", "error")}


def bad_message_text(bad: dict) -> str:
    """One bad message as the errors of this package name it: file, number, offset, edition, error."""
    return f"{bad['file']}: message {bad['message']} at offset {bad['offset']} (edition {bad['edition']}): {bad['error']}"


def _report(bad: list[dict], errors: str) -> None:
    if not bad:
        return
    text = bad_message_text(bad[0])
    if errors == "raise":
        raise DecodeError(text)
    if errors == "warn":
        more = f" (and {len(bad) - 1} more bad messages)" if len(bad) > 1 else ""
        warnings.warn(f"skipped {text}{more}", DecodeWarning, stacklevel=4)


def _at(columns: Columns, name: str, rows: np.ndarray | None) -> np.ndarray:
    """A value column, at `rows` when given."""
    return columns.arrays[name] if rows is None else columns.arrays[name][rows]


def _element_field(columns: Columns, field: int, rows: np.ndarray | None = None) -> np.ndarray:
    """Per row (of `rows` when given): a field of the row's Table B entry (key, name or unit), else None."""
    element = _at(columns, "element", rows)
    per_element = np.array([e[field] or None for e in columns.elements] + [None], dtype=object)
    return per_element[np.where(element < 0, len(columns.elements), element)]


def _names(columns: Columns) -> np.ndarray:
    names = _element_field(columns, 2)
    kind = columns.arrays["kind"]
    for k, name in FIXED_NAMES.items():
        names[kind == k] = name
    return names


def _meaning_codes(columns: Columns) -> tuple[np.ndarray, list]:
    """Per row: an index into a list of meanings (-1: none), for code- and flag-table values
    where the meaning is known. A missing value has no meaning."""
    arrays = columns.arrays
    codes = np.full(len(arrays["value"]), -1, dtype=np.int64)
    element = arrays["element"]
    coded = np.flatnonzero(
        (element >= 0) & ~arrays["missing"] & np.isin(element, list(_coded_elements(columns))))
    if len(coded) == 0:
        return codes, []
    pairs, inverse = np.unique(np.stack([element[coded].astype(np.int64), arrays["raw"][coded].astype(np.int64)]),
                               axis=1, return_inverse=True)
    meanings = [_meaning_of(columns, int(e), int(r)) for e, r in pairs.T]
    lookup = np.array([-1 if m is None else i for i, m in enumerate(meanings)], dtype=np.int64)
    codes[coded] = lookup[inverse.reshape(-1)]
    return codes, meanings


def _meanings(columns: Columns) -> np.ndarray:
    """Per row: the meaning, or None."""
    codes, meanings = _meaning_codes(columns)
    return np.array(meanings + [None], dtype=object)[np.where(codes < 0, len(meanings), codes)]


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
    definition = _bundled_tables().get_element(code)
    return None if definition is None else _bundled_code_flags().flag_meaning(code, raw, definition.width)


def _texts(columns: Columns, rows: np.ndarray | None = None) -> np.ndarray:
    text = _at(columns, "text", rows)
    per_text = np.array(list(columns.texts) + [None], dtype=object)
    return per_text[np.where(text < 0, len(columns.texts), text)]


def _categorical(codes: np.ndarray, categories: list) -> Any:
    """A pandas Categorical from per-row codes (-1: none) into `categories`, which may repeat or hold None."""
    import pandas as pd

    given = np.array(list(categories) + [None], dtype=object)
    codes = np.where(codes < 0, len(given) - 1, codes)
    present = np.array([c is not None for c in given])
    unique, remap = np.unique(given[present].astype(str), return_inverse=True) if present.any() else (
        np.array([], dtype=str), np.array([], dtype=np.int64))
    to_unique = np.full(len(given), -1, dtype=np.int64)
    to_unique[np.flatnonzero(present)] = remap.reshape(-1)
    return pd.Categorical.from_codes(to_unique[codes], categories=pd.Index(unique, dtype=object))


def _long_columns(columns: Columns, categorical: bool = False) -> dict[str, np.ndarray]:
    """The long table's columns; with `categorical`, string columns as pandas Categoricals
    (one string per distinct value rather than per row)."""
    a = columns.arrays
    subset = a["subset_index"]
    message_of_row = columns.subset_message[subset]
    message_numbers = np.array([m["message"] for m in columns.messages] + [0], dtype=np.int64)
    files = [m["file"] for m in columns.messages]
    element = a["element"]
    out = {
        "file": message_of_row,
        "message": message_numbers[message_of_row] if len(files) else np.array([], dtype=np.int64),
        "subset": columns.subset_number[subset],
        "position": a["position"],
        "descriptor": a["descriptor"].astype(np.int64),
        "kind": KIND_NAMES[a["kind"]],
        "key": None, "name": None,
        "value": a["value"],
        "text": None,
        "missing": a["missing"],
        "unit": None, "meaning": None,
        "raw": a["raw"],
    }
    if categorical:
        import pandas as pd

        fixed = np.full(len(element), -1, dtype=np.int64)
        for k, name in FIXED_NAMES.items():
            fixed[a["kind"] == k] = len(columns.elements) + k
        names = [e[2] for e in columns.elements] + [None, None] + [FIXED_NAMES[k] for k in sorted(FIXED_NAMES)]
        meaning_codes, meanings = _meaning_codes(columns)
        out.update(
            kind=pd.Categorical.from_codes(KIND_CODES[a["kind"]], categories=KIND_CATEGORIES),
            file=_categorical(message_of_row, files),
            key=_categorical(element, [e[1] or None for e in columns.elements]),
            name=_categorical(np.where(element >= 0, element, fixed), names),
            unit=_categorical(element, [e[3] for e in columns.elements]),
            text=_categorical(a["text"], columns.texts),
            meaning=_categorical(meaning_codes, meanings),
        )
    else:
        out.update(
            file=np.array(files + [None], dtype=object)[message_of_row],
            key=_element_field(columns, 1), name=_names(columns), unit=_element_field(columns, 3),
            text=_texts(columns), meaning=_meanings(columns),
        )
    return out


def _require(module: str, extra: str):
    try:
        return __import__(module)
    except ImportError as error:
        raise ImportError(f"this needs {module}: pip install 'quorvel[{extra}]'") from error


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
    _require("pandas", "pandas")
    return long_frame(_decode(source, tables, definitions, errors, threads))


def long_frame(columns: Columns) -> "pandas.DataFrame":
    """The long table of decoded columns, as :func:`read_values` gives it."""
    import pandas as pd

    frame = pd.DataFrame(_long_columns(columns, categorical=True))
    frame.attrs["errors"] = columns.errors
    return frame


def read_values_arrow(source: Source, *, tables: Tables | None = None,
                      definitions: str | os.PathLike | None = None, errors: str = "raise",
                      threads: int | None = None) -> "pyarrow.Table":
    """The table of :func:`read_values` as a ``pyarrow.Table``; bad messages in its schema metadata."""
    pa = _require("pyarrow", "arrow")
    columns = _decode(source, tables, definitions, errors, threads)
    table = pa.table({name: pa.array(values) for name, values in _long_columns(columns).items()})
    import json

    return table.replace_schema_metadata({"errors": json.dumps(columns.errors)})


# --- wide form -----------------------------------------------------------------

HEADER_COLUMNS = ("file", "message", "subset", "edition", "centre", "subcentre", "data_category",
                  "international_data_subcategory", "local_data_subcategory", "master_version",
                  "typical_datetime")


def _codes_at(columns: Columns, rows: np.ndarray) -> np.ndarray:
    """Per row of `rows`: the descriptor code as six digits (formatted once per distinct code)."""
    distinct, inverse = np.unique(columns.arrays["descriptor"][rows], return_inverse=True)
    return np.array([f"{code:06d}" for code in distinct.tolist()], dtype=object)[inverse.reshape(-1)]


def _rows_of_labels(columns: Columns, rows: np.ndarray, names: list[str]) -> np.ndarray:
    """Which of the value rows `rows` have a label that one of `names` stands for (by label or code).

    Worked out per Table B entry, not per row: a value's label is its entry's key,
    else its code."""
    element = columns.arrays["element"][rows]
    if len(element) and element.min() < 0:  # a value without a Table B entry: keep every row
        return np.ones(len(rows), dtype=bool)
    asked = {_split_name(name)[1] for name in names}
    codes = [f"{e[0]:06d}" for e in columns.elements]
    labels = [e[1] or code for e, code in zip(columns.elements, codes)]
    kept = {label for label, code in zip(labels, codes) if label in asked or code in asked}
    return np.isin(element, [i for i, label in enumerate(labels) if label in kept])


def _labels(codes: np.ndarray, keys: np.ndarray) -> np.ndarray:
    """Per row: the element's key, or its descriptor code where the table has none."""
    return np.where(keys == None, codes, keys)  # noqa: E711 (elementwise)


def _ranks(subset: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """Per row: 1 + how many rows of the same subset and label came before it."""
    import pandas as pd

    return pd.DataFrame({"s": subset, "l": labels}).groupby(["s", "l"], sort=False).cumcount().to_numpy() + 1


def _split_name(name: str) -> tuple[int | None, str]:
    """"#2#airTemperature" -> (2, "airTemperature"); "airTemperature" -> (None, "airTemperature")."""
    if name.startswith("#"):
        _, rank, label = name.split("#", 2)
        return int(rank), label
    return None, name


def _matches(values: np.ndarray, condition) -> np.ndarray:
    if callable(condition):
        return np.array([bool(condition(v)) for v in values], dtype=bool)
    if isinstance(condition, tuple) and len(condition) == 2:
        low, high = condition
        numbers = values.astype(float)
        return (numbers >= low) & (numbers <= high)
    if isinstance(condition, (list, set, frozenset)):
        return np.isin(values, list(condition))
    return values == condition


def _subset_headers(columns: Columns) -> dict[str, np.ndarray]:
    import pandas as pd

    def per_message(field: str, default=0):
        return np.array([(m["header"] or {}).get(field, default) for m in columns.messages])

    headers = {}
    if columns.messages:
        which = columns.subset_message
        headers["file"] = np.array([m["file"] for m in columns.messages], dtype=object)[which]
        headers["message"] = np.array([m["message"] for m in columns.messages])[which]
        headers["subset"] = columns.subset_number
        for field in ("edition", "centre", "subcentre", "data_category", "international_data_subcategory",
                      "local_data_subcategory", "master_version"):
            headers[field] = per_message(field)[which]
        # The engine gives the year in full, whatever the edition wrote.
        fields = {f: per_message(f, 1) for f in ("year", "month", "day", "hour", "minute", "second")}
        stamps = pd.to_datetime(pd.DataFrame(fields), errors="coerce")
        headers["typical_datetime"] = stamps.to_numpy()[which]
    else:
        headers = {name: np.array([]) for name in HEADER_COLUMNS}
    return headers


def read_bufr(source: Source, columns: Iterable[str] | str | None = None, filters: dict | None = None, *,
              tables: Tables | None = None, definitions: str | os.PathLike | None = None,
              errors: str = "raise", threads: int | None = None) -> "pandas.DataFrame":
    """One row per report (subset), one column per element occurrence.

    Element columns are named ``#N#key``: N counts the element's occurrences in
    its subset from 1, and the key is the table's abbreviation, or the
    descriptor code (``#2#012101``) where the table has none. Header columns:
    ``file``, ``message``, ``subset``, ``edition``, ``centre``, ``subcentre``,
    ``data_category``, the two data sub-categories, ``master_version`` and
    ``typical_datetime``.

    ``columns``: names to keep (besides the header): ranked (``#2#airTemperature``),
    plain (``airTemperature``: every rank present) or descriptor codes
    (``012101``, ``#2#012101``). ``filters``: {column: value, list of values,
    (low, high) range or callable}; a report is kept when every filter holds
    (for a plain name, when any rank satisfies it). Other arguments as in
    :func:`read_values`.
    """
    _require("pandas", "pandas")
    return wide_frame(_decode(source, tables, definitions, errors, threads), columns, filters)


def wide_frame(decoded: Columns, columns: Iterable[str] | str | None = None,
               filters: dict | None = None) -> "pandas.DataFrame":
    """The wide table of decoded columns, as :func:`read_bufr` gives it."""
    import pandas as pd

    a = decoded.arrays
    headers = _subset_headers(decoded)
    wanted = None if columns is None else [columns] if isinstance(columns, str) else list(columns)
    # Everything below works on the rows of Table B values only, and with `columns`
    # only on the rows of the labels asked for (ranks count within one label, so
    # dropping other labels' rows changes no rank).
    rows = np.flatnonzero((a["kind"] == 0) | (a["kind"] == 1))
    if wanted is not None:
        asked = [name for name in [*wanted, *(filters or {})] if name not in headers]
        rows = rows[_rows_of_labels(decoded, rows, asked)]
    codes = _codes_at(decoded, rows)
    labels = _labels(codes, _element_field(decoded, 1, rows))
    subset = a["subset_index"][rows]
    ranks = _ranks(subset, labels) if len(rows) else np.zeros(0, dtype=np.int64)
    missing = a["missing"][rows]
    cell = np.where(a["kind"][rows] == 1, _texts(decoded, rows), a["value"][rows].astype(object))

    def named(at: np.ndarray, name: str) -> np.ndarray:
        """Which of the value rows `at` a column name (ranked or plain; key or descriptor code) stands for."""
        rank, label = _split_name(name)
        hit = (labels[at] == label) | (codes[at] == label)
        return hit & (ranks[at] == rank) if rank else hit

    everything = np.arange(len(rows))
    keep_subset = np.ones(len(decoded.subset_starts), dtype=bool)
    for name, condition in (filters or {}).items():
        if name in headers:
            keep_subset &= _matches(headers[name], condition)
            continue
        chosen = everything[named(everything, name)]
        hit = np.zeros(len(keep_subset), dtype=bool)
        chosen_cells = cell[chosen].copy()
        chosen_cells[missing[chosen]] = None
        ok = _matches(chosen_cells, condition) if len(chosen) else np.zeros(0, dtype=bool)
        hit[subset[chosen][ok]] = True
        keep_subset &= hit

    selected = everything[keep_subset[subset]]
    if wanted is not None:
        pick = np.zeros(len(selected), dtype=bool)
        for name in wanted:
            pick |= named(selected, name)
        selected = selected[pick]

    names = np.char.add(np.char.add(np.char.add("#", ranks[selected].astype("U")), "#"),
                        labels[selected].astype("U")) if len(selected) else np.array([], dtype="U1")
    values = np.where(missing[selected], None, cell[selected])
    long = pd.DataFrame({"s": subset[selected], "c": names, "v": values})
    order = pd.unique(long["c"]) if len(long) else []
    wide = long.pivot(index="s", columns="c", values="v") if len(long) else pd.DataFrame()
    wide = wide.reindex(columns=order)
    for name in wide.columns:
        if all(v is None or isinstance(v, float) for v in wide[name].dropna().head(50)):
            wide[name] = pd.to_numeric(wide[name], errors="coerce")
    kept = np.flatnonzero(keep_subset)
    frame = pd.DataFrame({name: values[kept] for name, values in headers.items()})
    frame = pd.concat([frame, wide.reindex(kept).reset_index(drop=True)], axis=1)
    frame.columns.name = None
    frame.attrs["errors"] = decoded.errors
    return frame

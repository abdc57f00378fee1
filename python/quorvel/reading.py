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
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, Union

import numpy as np

import _quorvel
from quorvel import _engine
from quorvel.meanings import CodeFlagTables

if TYPE_CHECKING:
    import pandas
    import pyarrow

Source = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", io.BufferedIOBase, Iterable[Any]]

KIND_NAMES = np.array(["element", "text", "associated", "marker", "text"], dtype=object)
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


def _expand(source: Source) -> Iterator[tuple[str, Any]]:
    """(name, bytes-like) for each buffer a source stands for, in order."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        yield "<bytes>", source
    elif isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if os.path.isdir(path):
            for child in sorted(p for p in pathlib.Path(path).rglob("*") if p.is_file()):
                yield str(child), child.read_bytes()
        elif isinstance(path, str) and _is_pattern(path) and not os.path.exists(path):
            for name in sorted(glob.glob(path, recursive=True)):
                if os.path.isfile(name):
                    yield name, pathlib.Path(name).read_bytes()
        else:
            yield path, pathlib.Path(path).read_bytes()
    elif hasattr(source, "read"):
        yield getattr(source, "name", "<stream>"), source.read()
    elif isinstance(source, Iterable):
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
    for name, data in _expand(source):
        view = memoryview(data)
        for offset, length, edition, error in _engine.scan(data):
            octets = b"" if error else bytes(view[offset : offset + length])
            yield Message(name, offset, length, edition, octets, error)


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
    _check_errors_argument(errors)
    named = list(_expand(source))
    names = [name for name, _ in named]
    bundled = tables is None and definitions is None
    if bundled:
        from quorvel import WMO_TABLES_DIR

        choice = {"bundled": str(_bundled_store()), "code_flags": str(WMO_TABLES_DIR)}
    elif tables is not None:
        choice = {"tables": tables}
    else:
        choice = {"definitions": os.fspath(definitions)}
    result = _engine.decode([data for _, data in named], threads=_default_threads(threads), **choice)
    messages, bad = [], []
    newer: set[int] = set()
    counts: dict[int, int] = {}
    for source_index, offset, length, edition, header, error, first_subset, subsets, first_value, values in (
            result["messages"]):
        counts[source_index] = number = counts.get(source_index, 0) + 1
        record = {"file": names[source_index], "message": number, "offset": offset, "length": length,
                  "edition": edition, "header": header, "error": error, "first_subset": first_subset,
                  "subsets": subsets, "first_value": first_value, "values": values}
        messages.append(record)
        if bundled and header is not None and header["master_version"] > newest_bundled_version():
            newer.add(header["master_version"])
        if error is not None:
            bad.append({key: record[key] for key in ("file", "message", "offset", "edition", "error")})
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
    columns = Columns(arrays, messages, bad, subset_message, subset_number, starts)
    columns.elements = result["elements"]  # type: ignore[attr-defined]
    columns.meanings = result["meanings"]  # type: ignore[attr-defined]
    columns.texts = result["texts"]  # type: ignore[attr-defined]
    columns.bundled = bundled  # type: ignore[attr-defined]
    return columns


def _report(bad: list[dict], errors: str) -> None:
    if not bad:
        return
    first = bad[0]
    text = (f"{first['file']}: message {first['message']} at offset {first['offset']} "
            f"(edition {first['edition']}): {first['error']}")
    if errors == "raise":
        raise DecodeError(text)
    if errors == "warn":
        more = f" (and {len(bad) - 1} more bad messages)" if len(bad) > 1 else ""
        warnings.warn(f"skipped {text}{more}", DecodeWarning, stacklevel=4)


def _element_field(columns: Columns, field: int) -> np.ndarray:
    """Per row: a field of the row's Table B entry (key, name or unit), else None."""
    element = columns.arrays["element"]
    per_element = np.array([e[field] or None for e in columns.elements] + [None], dtype=object)
    return per_element[np.where(element < 0, len(columns.elements), element)]


def _names(columns: Columns) -> np.ndarray:
    names = _element_field(columns, 2)
    kind = columns.arrays["kind"]
    for k, name in FIXED_NAMES.items():
        names[kind == k] = name
    return names


def _meanings(columns: Columns) -> np.ndarray:
    """Per row: the code- or flag-table meaning of the raw value, where known; None when missing."""
    arrays = columns.arrays
    result = np.full(len(arrays["value"]), None, dtype=object)
    element = arrays["element"]
    coded = np.flatnonzero(
        (element >= 0) & ~arrays["missing"] & np.isin(element, list(_coded_elements(columns))))
    if len(coded) == 0:
        return result
    pairs, inverse = np.unique(np.stack([element[coded].astype(np.int64), arrays["raw"][coded].astype(np.int64)]),
                               axis=1, return_inverse=True)
    lookup = np.array([_meaning_of(columns, int(e), int(r)) for e, r in pairs.T] + [None], dtype=object)
    result[coded] = lookup[inverse.reshape(-1)]
    return result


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


def _texts(columns: Columns) -> np.ndarray:
    text = columns.arrays["text"]
    per_text = np.array(list(columns.texts) + [None], dtype=object)
    return per_text[np.where(text < 0, len(columns.texts), text)]


def _categorical(codes: np.ndarray, categories: list):
    """A pandas Categorical from per-row codes (-1: none) into `categories`, which may repeat or hold None."""
    import pandas as pd

    categories = np.array(list(categories) + [None], dtype=object)
    codes = np.where(codes < 0, len(categories) - 1, codes)
    present = np.array([c is not None for c in categories])
    unique, remap = np.unique(categories[present].astype(str), return_inverse=True) if present.any() else (
        np.array([], dtype=str), np.array([], dtype=np.int64))
    to_unique = np.full(len(categories), -1, dtype=np.int64)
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
        fixed = np.full(len(element), -1, dtype=np.int64)
        for k, name in FIXED_NAMES.items():
            fixed[a["kind"] == k] = len(columns.elements) + k
        names = [e[2] for e in columns.elements] + [None, None] + [FIXED_NAMES[k] for k in sorted(FIXED_NAMES)]
        meanings, meaning_codes = np.unique(_meanings(columns).astype(str), return_inverse=True)
        meaning_codes = np.where(_meanings(columns) == None, -1, meaning_codes.reshape(-1))  # noqa: E711
        out.update(
            file=_categorical(message_of_row, files),
            key=_categorical(element, [e[1] or None for e in columns.elements]),
            name=_categorical(np.where(element >= 0, element, fixed), names),
            unit=_categorical(element, [e[3] for e in columns.elements]),
            text=_categorical(a["text"], columns.texts),
            meaning=_categorical(meaning_codes, list(meanings)),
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


def read_values(source: Source, *, tables: _quorvel.TableSet | None = None, definitions: str | os.PathLike | None = None,
                errors: str = "raise", threads: int | None = None) -> "pandas.DataFrame":
    """Every value of every message as a long DataFrame, one row per value.

    Columns: ``file``, ``message`` (1, 2, ... within its file), ``subset`` and
    ``position`` (from 1), ``descriptor`` (999999 for an associated field,
    205YYY for 2 05 characters), ``kind`` ("element", "text", "associated",
    "marker"), ``key``, ``name``, ``value`` (float64, NaN when missing or not a
    number), ``text``, ``missing``, ``unit``, ``meaning``, ``raw``.

    ``source``: bytes, a path, a directory or glob pattern (files in sorted
    order), an open binary file, or an iterable of those. ``tables``: a
    TableSet for every message (default: the bundled WMO tables);
    ``definitions``: an ecCodes-style definitions root, tables chosen per
    message (local tables included). ``errors``: "raise" stops at the first bad
    message; "skip" and "warn" decode every good one and list the bad ones in
    ``df.attrs["errors"]``. ``threads``: decoding threads (default: one per core).
    """
    pd = _require("pandas", "pandas")
    columns = _decode(source, tables, definitions, errors, threads)
    frame = pd.DataFrame(_long_columns(columns, categorical=True))
    frame["kind"] = pd.Categorical(frame["kind"], categories=["element", "text", "associated", "marker"])
    frame.attrs["errors"] = columns.errors
    return frame


def read_values_arrow(source: Source, *, tables: _quorvel.TableSet | None = None,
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


def _codes(columns: Columns) -> np.ndarray:
    """Per row: the descriptor code as six digits."""
    return np.char.zfill(columns.arrays["descriptor"].astype("U6"), 6).astype(object)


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
        stamps = pd.to_datetime(pd.DataFrame({f: per_message(f, 1) for f in
                                              ("year", "month", "day", "hour", "minute", "second")}),
                                errors="coerce")
        headers["typical_datetime"] = stamps.to_numpy()[which]
    else:
        headers = {name: np.array([]) for name in HEADER_COLUMNS}
    return headers


def read_bufr(source: Source, columns: Iterable[str] | str | None = None, filters: dict | None = None, *,
              tables: _quorvel.TableSet | None = None, definitions: str | os.PathLike | None = None,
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
    pd = _require("pandas", "pandas")
    decoded = _decode(source, tables, definitions, errors, threads)
    a = decoded.arrays
    is_value = (a["kind"] == 0) | (a["kind"] == 1)
    keys = _element_field(decoded, 1)
    codes = _codes(decoded)
    labels = _labels(codes, keys)

    def named(at: np.ndarray, name: str) -> np.ndarray:
        """Which rows of `at` a column name (ranked or plain; key or descriptor code) stands for."""
        rank, label = _split_name(name)
        hit = (labels[at] == label) | (codes[at] == label)
        return hit & (ranks[at] == rank) if rank else hit

    subset = a["subset_index"]
    rows = np.flatnonzero(is_value)
    ranks = np.zeros(len(labels), dtype=np.int64)
    ranks[rows] = _ranks(subset[rows], labels[rows])
    texts = _texts(decoded)
    cell = np.where(a["kind"] == 1, texts, a["value"].astype(object))
    headers = _subset_headers(decoded)
    keep_subset = np.ones(len(decoded.subset_starts), dtype=bool)

    for name, condition in (filters or {}).items():
        if name in headers:
            keep_subset &= _matches(headers[name], condition)
            continue
        chosen = rows[named(rows, name)]
        hit = np.zeros(len(keep_subset), dtype=bool)
        values = np.where(a["missing"][chosen], None, cell[chosen])
        ok = _matches(values, condition) if len(chosen) else np.zeros(0, dtype=bool)
        hit[subset[chosen][ok]] = True
        keep_subset &= hit

    selected = rows[keep_subset[subset[rows]]]
    if columns is not None:
        wanted = [columns] if isinstance(columns, str) else list(columns)
        pick = np.zeros(len(selected), dtype=bool)
        for name in wanted:
            pick |= named(selected, name)
        selected = selected[pick]

    names = np.char.add(np.char.add(np.char.add("#", ranks[selected].astype("U")), "#"),
                        labels[selected].astype("U")) if len(selected) else np.array([], dtype="U1")
    values = np.where(a["missing"][selected], None, cell[selected])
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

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
import operator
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
    """A message was skipped (``errors="warn"``), or read past an octet it should not hold
    (a section 3 that ends in one octet that is neither padding nor a descriptor)."""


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
        # Sorted as paths are (part by part), not as strings: "a/x" comes before "a-b/x".
        return sorted(_files_under(path), key=lambda name: os.path.normcase(name).split(os.sep))
    if isinstance(path, str) and _is_pattern(path) and not os.path.exists(path):
        return [name for name in sorted(glob.glob(path, recursive=True)) if os.path.isfile(name)]
    return [path]


def _files_under(directory: str) -> list[str]:
    """The files in a directory and its subdirectories, as os.walk finds them (links to
    directories are not followed; directories that cannot be read are passed over).
    The directory entries say which are files, so no file is looked at one by one."""
    found = []
    pending = [directory]
    while pending:
        try:
            with os.scandir(pending.pop()) as entries:
                for entry in entries:
                    try:
                        is_dir = entry.is_dir()
                        if is_dir and not entry.is_symlink():
                            pending.append(entry.path)
                        elif not is_dir and entry.is_file():
                            found.append(entry.path)
                    except OSError:
                        continue
        except OSError:
            continue
    return found


def _expand(source: Source) -> Iterator[FilePart]:
    """A FilePart for each buffer a source stands for, in order."""
    if isinstance(source, FilePart):
        yield source
    elif isinstance(source, (bytes, bytearray, memoryview)):
        yield FilePart("<bytes>", source)
    elif isinstance(source, (str, os.PathLike)):
        for name in files_of(os.fspath(source)):
            with open(name, "rb") as file:
                yield FilePart(name, file.read())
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
class MessageTable:
    """The messages found, as columns: one entry per message, bad ones included.

    Archives hold messages by the hundred thousand, so they are kept as arrays;
    ``table[i]`` gives one message as a dict, ``table[a:b]`` a part of the table."""

    files: list[str]              # the file names that `source` indexes
    source: np.ndarray            # int64: index into `files`
    message: np.ndarray           # int64: number in its file, from 1
    offset: np.ndarray            # int64: of its marker in its file
    length: np.ndarray            # int64: declared total length
    edition: np.ndarray           # int64
    first_subset: np.ndarray      # int64: in the decoded columns' subsets
    subsets: np.ndarray           # int64: subsets decoded (0 when it failed)
    first_value: np.ndarray       # int64: row of its first value
    values: np.ndarray            # int64: values decoded (0 when it failed)
    error: np.ndarray             # object: why it failed, or None
    header_fields: tuple[str, ...]
    headers: np.ndarray           # int64, one row per message; zeros where has_header is False
    has_header: np.ndarray        # bool: sections 0 to 5 could be read

    def __len__(self) -> int:
        return len(self.offset)

    def __getitem__(self, key):
        if isinstance(key, slice):
            return MessageTable(self.files, *(getattr(self, name)[key] for name in _MESSAGE_ARRAYS),
                                self.header_fields, self.headers[key], self.has_header[key])
        return self.record(int(key))

    def file(self) -> np.ndarray:
        """Per message: its file name."""
        return np.array(self.files, dtype=object)[self.source]

    def header(self, field: str) -> np.ndarray:
        """Per message: one header field (0 where the header could not be read)."""
        return self.headers[:, self.header_fields.index(field)]

    def bad(self) -> np.ndarray:
        """The positions of the messages that failed."""
        return np.flatnonzero(self.error != None)  # noqa: E711 (elementwise)

    def record(self, i: int) -> dict:
        """Message `i` as a dict: file, message, offset, length, edition, header (a dict, or
        None), error, first_subset, subsets, first_value, values."""
        header = dict(zip(self.header_fields, self.headers[i].tolist())) if self.has_header[i] else None
        return {"file": self.files[self.source[i]], "message": int(self.message[i]), "offset": int(self.offset[i]),
                "length": int(self.length[i]), "edition": int(self.edition[i]), "header": header,
                "error": self.error[i], "first_subset": int(self.first_subset[i]), "subsets": int(self.subsets[i]),
                "first_value": int(self.first_value[i]), "values": int(self.values[i])}


_MESSAGE_ARRAYS = ("source", "message", "offset", "length", "edition", "first_subset", "subsets", "first_value",
                   "values", "error")


def _message_table(batch: _engine.Batch, parts: list[FilePart]) -> MessageTable:
    """The engine's message columns, numbered and placed as in the files the parts come from."""
    def column(name: str) -> np.ndarray:
        return np.asarray(getattr(batch, "message_" + name))

    source = column("source")
    # Messages come in part order: each is numbered from its part's first message on.
    part_start = np.searchsorted(source, np.arange(len(parts)))
    first_number = np.array([part.first_message for part in parts], dtype=np.int64)
    part_offset = np.array([part.offset for part in parts], dtype=np.int64)
    number = np.arange(len(source)) - part_start[source] + first_number[source]
    error = np.full(len(source), None, dtype=object)
    for i, text in batch.message_errors:
        error[i] = text
    fields = batch.header_fields
    return MessageTable([part.name for part in parts], source, number, part_offset[source] + column("offset"),
                        column("length"), column("edition"), column("first_subset"), column("subsets"),
                        column("first_value"), column("values"), error, fields,
                        column("headers").reshape(len(source), len(fields)),
                        column("has_header"))


@dataclass
class Columns:
    """The engine's output as numpy columns, one row per value, plus the messages."""

    arrays: dict[str, np.ndarray]
    messages: MessageTable
    errors: list[dict]            # the bad messages: file, message, offset, edition, error
    subset_message: np.ndarray    # per subset: row number in `messages`
    subset_number: np.ndarray     # per subset: 1, 2, ... within its message
    subset_starts: np.ndarray
    text_rows: np.ndarray         # the rows holding a text, ascending
    text_of_rows: np.ndarray      # per such row: its index in `texts`
    elements: list[tuple[int, str, str, str]]  # per element number: code, key, name, unit
    meanings: dict[int, dict[int, str]]        # element number -> raw -> code-table meaning
    texts: list[str]
    bundled: bool                              # decoded with the bundled tables
    threads: int = 1                           # for the work done on the columns after


def _check_errors_argument(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERRORS))}, not {errors!r}")


def _default_threads(threads: int | None) -> int:
    if threads is None:
        return os.cpu_count() or 1
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def _decode(source: Source, tables, definitions, errors: str, threads: int | None,
            labels: Iterable[str] | None = None, positions: bool = True) -> Columns:
    """Every message of a source decoded into columns; bad messages reported as `errors` says.

    With `labels` (keys or six-digit codes), only the Table B values of those
    labels are kept, and those without a Table B entry. Each value's position in
    its subset is worked out with `positions` (the long table needs them, the wide one not)."""
    _check_errors_argument(errors)
    parts = list(_expand(source))
    bundled = tables is None and definitions is None
    choice: dict[str, Any]
    if bundled:
        from quorvel import WMO_TABLES_DIR

        choice = {"bundled": str(_bundled_store()), "code_flags": str(WMO_TABLES_DIR),
                  "local_tables": str(WMO_TABLES_DIR.parent / "local")}
    elif tables is not None:
        choice = {"tables": dict(tables) if isinstance(tables, Mapping) else tables}
    else:
        choice = {"definitions": os.fspath(definitions)}
    if labels is not None:
        choice["labels"] = list(labels)
    result = _engine.decode([part.data for part in parts], threads=_default_threads(threads), positions=positions,
                            **choice)
    messages = _message_table(result, parts)
    for i, text in result.message_warnings:
        warnings.warn(bad_message_text({**_bad_record(messages.record(i)), "error": text}), DecodeWarning,
                      stacklevel=3)
    bad = [_bad_record(messages.record(i)) for i in messages.bad()]
    if bundled and len(messages):
        newest = int(messages.header("master_version")[messages.has_header].max(initial=0))
        if newest > newest_bundled_version():
            warnings.warn(f"master table version {newest} is newer than the newest bundled tables "
                          f"(version {newest_bundled_version()}); decoded with those", TablesWarning, stacklevel=3)
    _report(bad, errors)

    # The engine's arrays carry their dtypes.
    arrays = {name: np.asarray(getattr(result, name)) for name in (
        "descriptor", "kind", "missing", "value", "raw", "element", "position") if getattr(result, name) is not None}
    starts = np.asarray(result.subset_starts)
    subset_message = np.repeat(np.arange(len(messages)), messages.subsets)
    subset_number = np.arange(len(starts)) - messages.first_subset[subset_message] + 1
    return Columns(arrays, messages, bad, subset_message, subset_number, starts, np.asarray(result.text_rows),
                   np.asarray(result.text_of_rows), result.elements, result.meanings, result.texts, bundled,
                   _default_threads(threads))


def subset_of_rows(columns: Columns, rows: np.ndarray) -> np.ndarray:
    """Per row of `rows` (ascending), the number of its subset in ``columns.subset_starts``."""
    starts = columns.subset_starts
    if len(rows) * 8 < len(columns.arrays["value"]):
        # A subset starts where its first value is; an empty subset starts where the next
        # one does, so the last start at or before a row is that row's subset.
        return np.searchsorted(starts, rows, side="right") - 1
    return _per_subset_row(columns, np.arange(len(starts)))[rows]


def _per_subset_row(columns: Columns, per_subset: np.ndarray) -> np.ndarray:
    """A value of each subset, repeated for each of its rows: subsets tile the rows
    in order, so per-row numbers are runs, filled by repeat."""
    lengths = np.diff(np.append(columns.subset_starts, len(columns.arrays["value"])))
    return np.repeat(per_subset, lengths)


def _per_row(columns: Columns, per_message: np.ndarray) -> np.ndarray:
    """A value of each message, repeated for each of its rows."""
    return np.repeat(per_message, columns.messages.values)


def slice_messages(columns: Columns, start: int, stop: int) -> Columns:
    """The decoded columns of messages `start` to `stop` (positions in ``columns.messages``)."""
    subsets = len(columns.subset_starts)
    rows = len(columns.arrays["value"])
    first_subset, end_subset = np.searchsorted(columns.subset_message, [start, stop])
    first_row, end_row = (int(columns.subset_starts[i]) if i < subsets else rows for i in (first_subset, end_subset))
    arrays = {name: array[first_row:end_row] for name, array in columns.arrays.items()}
    first_text, end_text = np.searchsorted(columns.text_rows, [first_row, end_row])
    messages = columns.messages[start:stop]
    part = Columns(arrays, messages, [_bad_record(messages.record(i)) for i in messages.bad()],
                   columns.subset_message[first_subset:end_subset] - start,
                   columns.subset_number[first_subset:end_subset],
                   columns.subset_starts[first_subset:end_subset] - first_row,
                   columns.text_rows[first_text:end_text] - first_row, columns.text_of_rows[first_text:end_text],
                   columns.elements, columns.meanings, columns.texts, columns.bundled, columns.threads)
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


def _meaning_codes(columns: Columns) -> tuple[np.ndarray, np.ndarray, list]:
    """The rows of code- and flag-table values, per such row an index into a list of
    meanings (-1: none known), and that list. A missing value has no meaning."""
    arrays = columns.arrays
    element = arrays["element"]
    is_coded = np.zeros(len(columns.elements) + 1, dtype=bool)  # the last entry: no element (-1)
    is_coded[list(_coded_elements(columns))] = True
    if not is_coded.any():
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), []
    coded = np.flatnonzero(_take(is_coded, element, columns.threads) & ~arrays["missing"])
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
    definition = _bundled_tables().get_element(code)
    return None if definition is None else _bundled_code_flags().flag_meaning(code, raw, definition.width)


def _texts(columns: Columns, rows: np.ndarray | None = None) -> np.ndarray:
    """Per row (of `rows` when given): its text, else None."""
    per_text = np.array(list(columns.texts) + [None], dtype=object)
    if rows is None:
        index = np.full(len(columns.arrays["value"]), len(columns.texts), dtype=np.int64)  # the last entry: None
        index[columns.text_rows] = columns.text_of_rows
        return per_text[index]
    index = np.full(len(rows), len(columns.texts), dtype=np.int64)
    place = np.minimum(np.searchsorted(columns.text_rows, rows), max(len(columns.text_rows) - 1, 0))
    if len(columns.text_rows):
        holds = columns.text_rows[place] == rows
        index[holds] = columns.text_of_rows[place[holds]]
    return per_text[index]


def _take(table: np.ndarray, index: np.ndarray, threads: int) -> np.ndarray:
    """table[index], index -1 reading the last entry: for a long column of int32 or uint8
    indices, on the engine's threads (numpy looks up on one thread, at half the speed)."""
    if len(index) < 1 << 16 or index.dtype not in (np.int32, np.uint8):
        return table[index]
    return np.frombuffer(_engine.take(table, index, threads), dtype=table.dtype)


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
        per_row = _take(to_unique, codes, threads)
    if at is not None:
        per_row[at[0]] = to_unique[at[1]]
    return pd.Categorical.from_codes(per_row, categories=pd.Index(unique, dtype=object), validate=False)


def _long_columns(columns: Columns, categorical: bool = False) -> dict[str, np.ndarray]:
    """The long table's columns; with `categorical`, string columns as pandas Categoricals
    (one string per distinct value rather than per row)."""
    a = columns.arrays
    messages = columns.messages
    element = a["element"]
    out = {
        "file": None,
        # Counters are int32, as the engine gives positions and codes: half the memory of int64.
        "message": _per_row(columns, messages.message.astype(np.int32)),
        "subset": _per_subset_row(columns, columns.subset_number.astype(np.int32)),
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
            kind=pd.Categorical.from_codes(_take(KIND_CODES, a["kind"], threads), categories=KIND_CATEGORIES),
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
            file=np.array(messages.files, dtype=object)[_per_row(columns, messages.source)],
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

    # The columns become the frame's as they are: pandas would otherwise copy each
    # into blocks of one type. The decoded columns are the engine's own memory,
    # lent writable, and each Columns makes one frame, so none is copied.
    frame = pd.DataFrame(_long_columns(columns, categorical=True), copy=False)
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


def _row_labels(columns: Columns, rows: np.ndarray) -> tuple[list[str], np.ndarray]:
    """The distinct labels of the value rows `rows`, and per row its label's number.

    A value's label is its Table B entry's key, else its descriptor code as six
    digits; each distinct key and code is turned into text once, not once per row."""
    element = columns.arrays["element"][rows]
    descriptor = columns.arrays["descriptor"][rows]
    keys = [e[1] for e in columns.elements]
    has_key = np.array([bool(k) for k in keys] + [False], dtype=bool)
    keyed = has_key[element]  # element -1 reads the last entry: False
    unkeyed = np.flatnonzero(~keyed)
    codes = np.unique(descriptor[unkeyed])
    texts = np.array([k or "" for k in keys] + [f"{code:06d}" for code in codes.tolist()], dtype=object)
    if len(texts) == 0:
        return [], np.zeros(len(rows), dtype=np.int64)
    names, number = np.unique(texts, return_inverse=True)
    text_of_row = element.astype(np.int64)
    text_of_row[unkeyed] = len(keys) + np.searchsorted(codes, descriptor[unkeyed])
    return names.tolist(), number.reshape(-1)[text_of_row]


def _code_of(label: str) -> int | None:
    """The descriptor code a label written as six (or more) digits stands for, else None."""
    try:
        code = int(label)
    except ValueError:
        return None
    return code if f"{code:06d}" == label else None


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
    # Looked up per row in a table of the entries, rather than searched for.
    return np.array([label in kept for label in labels] + [False], dtype=bool)[element]


def _ranks(subset: np.ndarray, label: np.ndarray, labels: int) -> np.ndarray:
    """Per row: 1 + how many rows of the same subset and label came before it.

    `subset` never decreases, so a stable sort by label alone puts each
    (label, subset) group together in row order; a stable sort of 16-bit
    numbers is a radix sort, linear in the rows."""
    n = len(subset)
    order = np.argsort(label.astype(np.uint16) if labels <= 1 << 16 else label, kind="stable")
    label, subset = label[order], subset[order]
    first = np.ones(n, dtype=bool)
    first[1:] = (label[1:] != label[:-1]) | (subset[1:] != subset[:-1])
    group_start = np.maximum.accumulate(np.where(first, np.arange(n), 0))
    ranks = np.empty(n, dtype=np.int64)
    ranks[order] = np.arange(n) - group_start + 1
    return ranks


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

    messages = columns.messages
    if not len(messages):
        return {name: np.array([]) for name in HEADER_COLUMNS}
    fields = ("edition", "centre", "subcentre", "data_category", "international_data_subcategory",
              "local_data_subcategory", "master_version")
    date_fields = ("year", "month", "day", "hour", "minute", "second")

    def field(name: str) -> np.ndarray:  # a view of one field of every message
        return messages.headers[:, messages.header_fields.index(name)]

    which = columns.subset_message
    headers = {"file": messages.file()[which], "message": messages.message[which], "subset": columns.subset_number}
    for name in fields:
        headers[name] = field(name)[which]
    # A message without a header (it failed early) has 0 for every field and 1 for the date's.
    date = np.stack([np.where(messages.has_header, field(name), 1) for name in date_fields], axis=1)
    # Messages share few distinct dates: each is converted once.
    date_keys = date @ np.array([10**10, 10**8, 10**6, 10**4, 10**2, 1], dtype=np.int64)
    _, first_of_date, date_of_message = np.unique(date_keys, return_index=True, return_inverse=True)
    dates = date[first_of_date]
    # The engine gives the year in full, whatever the edition wrote.
    stamps = pd.to_datetime(pd.DataFrame({name: dates[:, i] for i, name in enumerate(date_fields)}), errors="coerce")
    headers["typical_datetime"] = stamps.to_numpy()[date_of_message.reshape(-1)[which]]
    return headers


def _cells(decoded: Columns, rows: np.ndarray) -> np.ndarray:
    """Per value row of `rows`, its cell as an object: the text of a text, else the number; None when missing."""
    a = decoded.arrays
    is_text = a["kind"][rows] == 1
    cells = np.empty(len(rows), dtype=object)
    cells[is_text] = _texts(decoded, rows[is_text])
    cells[~is_text] = a["value"][rows[~is_text]]
    cells[a["missing"][rows]] = None
    return cells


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
    wanted = None if columns is None else [columns] if isinstance(columns, str) else list(columns)
    return wide_frame(_decode(source, tables, definitions, errors, threads, _labels_asked(wanted, filters),
                              positions=False),
                      wanted, filters)


def _labels_asked(wanted: list[str] | None, filters: dict | None) -> list[str] | None:
    """The labels (keys or codes) that the columns and filters name, or None for every label.

    Values of other labels are never wanted by the wide table, so the engine
    need not keep them: ranks count within one label. A code asked for brings
    in every entry sharing its entry's key, which is known only once decoded:
    then every label is kept."""
    if wanted is None:
        return None
    labels = {_split_name(name)[1] for name in [*wanted, *(filters or {})] if name not in HEADER_COLUMNS}
    return None if any(_code_of(label) is not None for label in labels) else sorted(labels)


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
    label_names, label = _row_labels(decoded, rows)
    descriptor = a["descriptor"][rows]
    subset = subset_of_rows(decoded, rows)
    ranks = _ranks(subset, label, len(label_names))

    def named(name: str) -> np.ndarray:
        """Which value rows a column name (ranked or plain; key or descriptor code) stands for."""
        rank, text = _split_name(name)
        hit = np.array([known == text for known in label_names], dtype=bool)[label] if len(label_names) else (
            np.zeros(len(label), dtype=bool))
        code = _code_of(text)
        if code is not None:
            hit |= descriptor == code
        return hit & (ranks == rank) if rank else hit

    keep_subset = np.ones(len(decoded.subset_starts), dtype=bool)
    for name, condition in (filters or {}).items():
        if name in headers:
            keep_subset &= _matches(headers[name], condition)
            continue
        chosen = np.flatnonzero(named(name))
        hit = np.zeros(len(keep_subset), dtype=bool)
        ok = _matches(_cells(decoded, rows[chosen]), condition) if len(chosen) else np.zeros(0, dtype=bool)
        hit[subset[chosen][ok]] = True
        keep_subset &= hit

    selected = keep_subset[subset]
    if wanted is not None:
        pick = np.zeros(len(rows), dtype=bool)
        for name in wanted:
            pick |= named(name)
        selected &= pick
    selected = np.flatnonzero(selected)
    kept = np.flatnonzero(keep_subset)
    frame = {name: values[kept] for name, values in headers.items()}
    out_row = np.cumsum(keep_subset) - 1  # per subset: its row in the table
    frame.update(_element_columns(decoded, rows[selected], label_names, label[selected], ranks[selected],
                                  out_row[subset[selected]], len(kept)))
    result = pd.DataFrame(frame)
    result.attrs["errors"] = decoded.errors
    return result


def _first_appearance_numbers(key: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Numbers for the distinct values of `key` (non-negative) in order of first
    appearance: per row its number, and per number the row it first appears at.

    Keys are few against rows: they are counted in a table rather than sorted
    when their range is small."""
    n = len(key)
    top = int(key.max()) + 1
    if top > max(4 * n, 1 << 20):
        distinct, first, inverse = np.unique(key, return_index=True, return_inverse=True)
        dense = inverse.reshape(-1)
    else:
        present = np.bincount(key, minlength=top) > 0
        dense_of_key = np.cumsum(present) - 1
        dense = dense_of_key[key]
        first = np.full(int(present.sum()), n, dtype=np.int64)
        np.minimum.at(first, dense, np.arange(n))
    order = np.argsort(first, kind="stable")
    number = np.empty(len(first), dtype=np.int64)
    number[order] = np.arange(len(first))
    return number[dense], first[order]


def _element_columns(decoded: Columns, rows: np.ndarray, label_names: list[str], label: np.ndarray,
                     ranks: np.ndarray, out_row: np.ndarray, n: int) -> dict[str, Any]:
    """The wide table's element columns, ordered by first appearance: value rows `rows`
    (with their label, rank and row in the table) scattered into columns of `n` rows.

    A column of numbers only is float64 (NaN where missing or absent). A column
    holding texts is objects (None where missing, NaN where absent), unless its
    first 50 present cells are all numbers: then it is made numeric, texts
    converted where they read as numbers."""
    import pandas as pd

    if len(rows) == 0:
        return {}
    a = decoded.arrays
    column_of_row, first = _first_appearance_numbers(ranks * len(label_names) + label)
    names = [f"#{ranks[i]}#{label_names[label[i]]}" for i in first.tolist()]

    missing = a["missing"][rows]
    is_text = a["kind"][rows] == 1
    numbers = np.full((len(names), n), np.nan)
    numbers[column_of_row, out_row] = np.where(missing | is_text, np.nan, a["value"][rows])
    out: dict[str, Any] = {name: numbers[i] for i, name in enumerate(names)}
    # When every cell is a text or missing, the columns are pandas strings, else objects.
    texts_only = bool(np.all(missing | is_text)) and not np.all(missing)
    for c in np.unique(column_of_row[is_text]).tolist():
        at = np.flatnonzero(column_of_row == c)
        cells = np.full(n, np.nan, dtype=object)
        cells[out_row[at]] = _cells(decoded, rows[at])
        column_cells = pd.Series(cells, dtype="str" if texts_only else object)
        if all(v is None or isinstance(v, float) for v in column_cells.dropna().head(50)):
            out[names[c]] = pd.to_numeric(column_cells, errors="coerce").to_numpy()
        else:
            out[names[c]] = column_cells
    return out

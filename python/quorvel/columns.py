"""Decoding into columns: every message of a source decoded by the engine
(``quorvel._engine``) into numpy columns, one row per value, with a table of the
messages found. :func:`decode` is the one way there, for the API, the command
line and Dask alike; the long and wide tables are built from its :class:`Columns`.
"""

from __future__ import annotations

import functools
import os
import re
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

import _quorvel
from quorvel import _engine, bundled
from quorvel.context import split_context
from quorvel.sources import FilePart, FileProblem, Source, file_parts

if TYPE_CHECKING:
    import pandas

#: A TableSet for every message, or one per table choice (a master table version, or
#: (master table, master version, centre, sub-centre, local version)).
Tables = Union[_quorvel.TableSet, Mapping[Union[int, tuple[int, int, int, int, int]], _quorvel.TableSet]]

ERRORS = ("raise", "skip", "warn")
#: The engine's kinds of value: a Table B number, a text, an associated field, an
#: operator's marker, a 2 05 YYY text.
ELEMENT, TEXT, ASSOCIATED, MARKER, SIGNIFIED_TEXT = range(5)


class DecodeError(ValueError):
    """A message could not be decoded; the text names file, message number and offset."""


class DecodeWarning(UserWarning):
    """A message was skipped (``errors="warn"``), or read past an octet it should not hold
    (a section 3 that ends in one octet that is neither padding nor a descriptor)."""


class TablesWarning(UserWarning):
    """A message declares tables newer than the bundled ones."""


@dataclass
class MessageTable:
    """The messages found, as columns: one entry per message, bad ones included.

    Archives hold messages by the hundred thousand, so they are kept as arrays;
    ``table[i]`` gives one message as a dict, ``table[a:b]`` (or ``table[positions]``) a part of the table."""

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
    tail_octets: np.ndarray       # int64: section 4's octets after the one holding the data's last bit
    tail_bits_set: np.ndarray     # bool: a one after the data's last bit (padding should be zeros)

    def __len__(self) -> int:
        return len(self.offset)

    def __getitem__(self, key):
        if isinstance(key, (slice, np.ndarray)):   # a part of the table: a slice, or positions
            return MessageTable(self.files, *(getattr(self, name)[key] for name in _MESSAGE_ARRAYS),
                                self.header_fields, self.headers[key], self.has_header[key],
                                self.tail_octets[key], self.tail_bits_set[key])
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



class BadMessages(Sequence):
    """The messages that failed, and the files that gave none, as columns; a row
    reads as a dict: file, message, offset, edition (None for a file), kind (the
    error without the positions it names, to count errors by), error.

    It never changes, so a copy is itself: pandas deep-copies a frame's ``attrs``
    at each step, and an archive may hold a million bad messages."""

    FIELDS = ("file", "message", "offset", "edition", "kind", "error")

    def __init__(self, file=(), message=(), offset=(), edition=(), error=(), file_kinds: dict[int, str] | None = None):
        self.file = _frozen(file, object)
        self.message, self.offset, self.edition = (_frozen(column, np.int64) for column in (message, offset, edition))
        self.error = _frozen(error, object)
        self.file_kinds = file_kinds or {}   # row -> kind, for the files that gave no message

    @classmethod
    def of(cls, messages: MessageTable, problems: Sequence[tuple[int, FileProblem]] = ()) -> "BadMessages":
        """The bad messages of a table, and the problems of files (each after the
        parts before it: a part index) in their places among them."""
        bad = messages.bad()
        if not len(bad) and not problems:
            return _NO_BAD_MESSAGES   # the common case, met once a message by a feed
        file = np.array(messages.files, dtype=object)[messages.source[bad]] if len(bad) else []
        columns = [file, messages.message[bad], messages.offset[bad], messages.edition[bad], messages.error[bad]]
        if not problems:
            return cls(*columns)
        where = np.searchsorted(messages.source[bad], [at for at, _ in problems])
        placed = [np.insert(np.asarray(column, dtype=dtype), where, values) for column, dtype, values in zip(
            columns, (object, np.int64, np.int64, np.int64, object),
            ([p.file for _, p in problems], -1, -1, -1, [p.text for _, p in problems]))]
        rows = where + np.arange(len(where))   # where each problem landed
        return cls(*placed, file_kinds={int(row): p.kind for row, (_, p) in zip(rows, problems)})

    def __len__(self) -> int:
        return len(self.error)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        return dict(zip(self.FIELDS, self._row(int(i) if i >= 0 else len(self) + int(i))))

    def __iter__(self):
        for row in zip(self.file.tolist(), *(c.tolist() for c in (self.message, self.offset, self.edition)),
                       self.kinds(), self.error.tolist()):
            yield dict(zip(self.FIELDS, _file_row(row)))

    def _row(self, i: int) -> tuple:
        return _file_row((self.file[i], int(self.message[i]), int(self.offset[i]), int(self.edition[i]),
                          self.file_kinds.get(i) or error_kind(self.error[i]), self.error[i]))

    def kinds(self) -> list[str]:
        """Per row: its kind of error."""
        kinds = [error_kind(text) for text in self.error.tolist()]
        for row, kind in self.file_kinds.items():
            kinds[row] = kind
        return kinds

    def frame(self) -> "pandas.DataFrame":
        """The rows as a DataFrame (message, offset and edition nullable: a file has none)."""
        import pandas as pd

        is_file = self.message < 0
        numbers = {}
        for name in ("message", "offset", "edition"):
            numbers[name] = pd.array(getattr(self, name).copy(), dtype="Int64")
            numbers[name][is_file] = pd.NA
        return pd.DataFrame({"file": self.file, **numbers, "kind": self.kinds(), "error": self.error})

    def __eq__(self, other) -> bool:
        if isinstance(other, (BadMessages, list, tuple)):
            return len(self) == len(other) and list(self) == list(other)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __copy__(self) -> "BadMessages":
        return self

    def __deepcopy__(self, memo) -> "BadMessages":
        return self

    def __repr__(self) -> str:
        return f"BadMessages({list(self)!r})" if len(self) <= 10 else f"<BadMessages: {len(self)} rows>"


def _frozen(values, dtype) -> np.ndarray:
    array = np.array(values, dtype=dtype)
    array.flags.writeable = False
    return array


_NO_BAD_MESSAGES = BadMessages()


def _file_row(row: tuple) -> tuple:
    """A row of a file that gave no message has no message, offset or edition."""
    return row if row[1] >= 0 else (row[0], None, None, None, *row[4:])


#: Positions named in error texts: left out of an error's kind.
_POSITIONS = re.compile(r" at (?:offset|bit) \d+| \(\d+ bits available\)")


def error_kind(text: str) -> str:
    """An error without the positions it names: the errors of many messages read as one kind."""
    return _POSITIONS.sub("", text)


_MESSAGE_ARRAYS = ("source", "message", "offset", "length", "edition", "first_subset", "subsets", "first_value",
                   "values", "error")


@dataclass
class Columns:
    """The engine's output as numpy columns, one row per value, plus the messages."""

    # descriptor, kind, missing, value, raw, element (and subset, position, the CODED columns' codes
    # as <name>_code, context_*)
    arrays: dict[str, np.ndarray]
    messages: MessageTable
    errors: BadMessages           # the bad messages, and the files that gave none
    subset_starts: np.ndarray     # per subset: its first row
    text_rows: np.ndarray         # the rows holding a text, ascending
    text_of_rows: np.ndarray      # per such row: its index in `texts`
    elements: list[tuple[int, str, str, str]]  # per element number: code, key, name, unit
    code_texts: dict[str, tuple[str, ...]]     # per CODED column made: the texts its codes index
    texts: list[str]
    bundled: bool                              # decoded with the bundled tables
    threads: int = 1                           # for the work done on the columns after

    def rows(self) -> int:
        """How many values were decoded."""
        return len(self.arrays["value"])

    # Worked out when asked for (the wide table asks): a call for one message would
    # otherwise pay for arrays its long table never reads.
    @functools.cached_property
    def subset_message(self) -> np.ndarray:
        """Per subset: row number in `messages` (a message's subsets come one after another)."""
        return np.repeat(np.arange(len(self.messages)), self.messages.subsets)

    @functools.cached_property
    def subset_number(self) -> np.ndarray:
        """Per subset: 1, 2, ... within its message."""
        return np.arange(len(self.subset_starts)) - self.messages.first_subset[self.subset_message] + 1


def check_errors_argument(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERRORS))}, not {errors!r}")


def default_threads(threads: int | None) -> int:
    if threads is None:
        return _cores()
    if not isinstance(threads, (int, np.integer)) or isinstance(threads, bool):
        raise TypeError(f"threads takes a whole number of at least 1 (or None: one per core), not {threads!r}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return int(threads)


@functools.cache
def _cores() -> int:
    return os.cpu_count() or 1


def check_definitions_argument(definitions: str | os.PathLike | None) -> None:
    """A definitions root that is not there would fail every message: said once, before decoding."""
    if definitions is not None and not os.path.isdir(definitions):
        raise FileNotFoundError(f"definitions root not found: {os.fspath(definitions)}")


def decode(source: Source, tables: Tables | None = None, definitions: str | os.PathLike | None = None,
           errors: str = "raise", threads: int | None = None, labels: Iterable[str] | None = None,
           long_table: bool = True, table_b_only: bool = False, context: bool = False) -> Columns:
    """Every message of a source decoded into columns; bad messages (and files that
    give none) reported as `errors` says.

    With `labels` (keys or six-digit codes), only the Table B values of those
    labels are kept, and those without a Table B entry. Each value's position in
    its subset, and the CODED text columns, are worked out with `long_table` (the wide table needs neither).
    With `table_b_only`, only the Table B values (elements and texts) are kept: those the wide table is made of.
    With `context`, the rows back to each row's qualifiers (see :mod:`quorvel.context`) are among the arrays."""
    check_errors_argument(errors)
    threads = default_threads(threads)
    check_definitions_argument(definitions)
    parts: list[FilePart] = []
    problems: list[tuple[int, FileProblem]] = []   # each after the parts before it
    for item in file_parts(source):
        if isinstance(item, FileProblem):
            problems.append((len(parts), item))
        else:
            parts.append(item)
    is_bundled = tables is None and definitions is None
    choice: dict[str, Any]
    if is_bundled:
        choice = dict(bundled.engine_choice())
    elif tables is not None:
        choice = {"tables": dict(tables) if isinstance(tables, Mapping) else tables}
    else:
        choice = {"definitions": os.fspath(definitions)}
    if labels is not None:
        choice["labels"] = list(labels)
    batch = _engine.decode([part.data for part in parts], threads=threads, long_table=long_table,
                           table_b_only=table_b_only, context=context, **choice)
    columns = columns_of(batch, parts, is_bundled, threads, problems)
    for i, text in batch.message_warnings:
        warnings.warn(bad_message_text({**columns.messages.record(i), "error": text}), DecodeWarning, stacklevel=3)
    if is_bundled:
        _warn_of_newer_tables(columns.messages)
    report(columns.errors, errors)
    return columns


#: The long table's text columns the engine gives as codes (``arrays[name + "_code"]``, -1 for
#: none) into their texts (``code_texts[name]``).
CODED = ("kind", "key", "name", "text", "unit", "meaning")


def columns_of(batch: _engine.Batch, parts: list[FilePart], is_bundled: bool, threads: int,
               problems: Sequence[tuple[int, FileProblem]] = ()) -> Columns:
    """The engine's batch for `parts` as Columns: the one place that reads its fields.
    Its arrays carry their dtypes and become numpy arrays as they are."""
    arrays = {name: np.asarray(getattr(batch, name)) for name in (
        "descriptor", "kind", "missing", "value", "raw", "element", "subset", "position")
        if getattr(batch, name) is not None}
    code_texts = {}
    if batch.kind_code is not None:
        for name in CODED:
            arrays[name + "_code"] = np.asarray(getattr(batch, name + "_code"))
            code_texts[name] = tuple(getattr(batch, name + "_texts"))
    if batch.context is not None:
        arrays.update(split_context(np.asarray(batch.context), len(arrays["value"])))
    fields = tuple(batch.header_fields)
    # The messages' whole numbers come as one array, a row per field.
    number_fields = batch.message_number_fields
    number = dict(zip(number_fields, np.asarray(batch.message_numbers).reshape(len(number_fields), -1)))
    messages = message_table(parts, *(number[name] for name in (
        "source", "offset", "length", "edition", "first_subset", "subsets", "first_value", "values")),
        dict(batch.message_errors), fields, np.asarray(batch.message_headers).reshape(-1, len(fields)),
        np.asarray(batch.message_has_header), number["tail_octets"], np.asarray(batch.message_tail_bits_set))
    # A feed's call has no bad message: nothing to look for.
    errors = BadMessages.of(messages, problems) if batch.message_errors or problems else _NO_BAD_MESSAGES
    return Columns(arrays, messages, errors, np.asarray(batch.subset_starts),
                   np.asarray(batch.text_rows), np.asarray(batch.text_of_rows), batch.elements,
                   code_texts, batch.texts, is_bundled, threads)


def message_table(parts: list[FilePart], source: np.ndarray, offset: np.ndarray, length: np.ndarray,
                  edition: np.ndarray, first_subset: np.ndarray, subsets: np.ndarray, first_value: np.ndarray,
                  values: np.ndarray, errors: dict[int, str], header_fields: tuple[str, ...], headers: np.ndarray,
                  has_header: np.ndarray, tail_octets: np.ndarray, tail_bits_set: np.ndarray) -> MessageTable:
    """The messages of the parts, numbered and placed as in the files the parts come from
    (`source` and `offset` index the parts)."""
    # Messages come in part order: each is numbered from its part's first message on.
    if len(parts) == 1:   # one message or one file: a feed's call, where each step counts
        number = np.arange(parts[0].first_message, parts[0].first_message + len(source), dtype=np.int64)
        at = offset + parts[0].offset
    else:
        part_start = np.searchsorted(source, np.arange(len(parts)))
        first_number = np.array([part.first_message for part in parts], dtype=np.int64)
        part_offset = np.array([part.offset for part in parts], dtype=np.int64)
        number = np.arange(len(source)) - part_start[source] + first_number[source]
        at = part_offset[source] + offset
    error = np.full(len(source), None, dtype=object)
    for i, text in errors.items():
        error[i] = text
    return MessageTable([part.name for part in parts], source, number, at, length,
                        edition, first_subset, subsets, first_value, values, error, header_fields, headers,
                        has_header, tail_octets, tail_bits_set)


def _warn_of_newer_tables(messages: MessageTable) -> None:
    if not len(messages):
        return
    newest = int(messages.header("master_version").max(initial=0))   # 0 where there is no header
    if newest > bundled.newest_version():
        warnings.warn(f"master table version {newest} is newer than the newest bundled tables "
                      f"(version {bundled.newest_version()}); decoded with those", TablesWarning, stacklevel=4)


def bad_message_text(bad: dict) -> str:
    """One bad message as the errors of this package name it: file, number, offset, edition, error
    (a file that gave no message is named in its error)."""
    if bad["message"] is None:
        return bad["error"]
    return f"{bad['file']}: message {bad['message']} at offset {bad['offset']} (edition {bad['edition']}): {bad['error']}"


def report(bad: Sequence[dict], errors: str) -> None:
    """Bad messages as `errors` says: the first raised as a DecodeError, or warned of, or nothing."""
    if not bad:
        return
    text = bad_message_text(bad[0])
    if errors == "raise":
        raise DecodeError(text)
    if errors == "warn":
        more = f" (and {len(bad) - 1} more bad messages)" if len(bad) > 1 else ""
        warnings.warn(f"skipped {text}{more}", DecodeWarning, stacklevel=4)


def slice_messages(columns: Columns, start: int, stop: int) -> Columns:
    """The decoded columns of messages `start` to `stop` (positions in ``columns.messages``)."""
    subsets = len(columns.subset_starts)
    rows = columns.rows()
    first_subset, end_subset = np.searchsorted(columns.subset_message, [start, stop])
    first_row, end_row = (int(columns.subset_starts[i]) if i < subsets else rows for i in (first_subset, end_subset))
    arrays = {name: array[first_row:end_row] for name, array in columns.arrays.items()}
    first_text, end_text = np.searchsorted(columns.text_rows, [first_row, end_row])
    messages = columns.messages[start:stop]
    # Their first subset and value, counted in the part as everything else is.
    messages.first_subset = messages.first_subset - first_subset
    messages.first_value = messages.first_value - first_row
    return Columns(arrays, messages, BadMessages.of(messages),
                   columns.subset_starts[first_subset:end_subset] - first_row,
                   columns.text_rows[first_text:end_text] - first_row, columns.text_of_rows[first_text:end_text],
                   columns.elements, columns.code_texts, columns.texts, columns.bundled, columns.threads)



def take_messages(columns: Columns, which: np.ndarray) -> Columns:
    """The decoded columns of the messages at positions `which` (ascending) of
    ``columns.messages``, which need not be consecutive: their rows, subsets and
    texts, renumbered as if only they had been decoded."""
    chosen = np.zeros(len(columns.messages), dtype=bool)
    chosen[which] = True
    keep_row = per_message_row(columns, chosen)
    keep_subset = chosen[columns.subset_message]
    # Per old row: how many kept rows come before it, so where it lands.
    before = np.concatenate([[0], np.cumsum(keep_row)])
    arrays = {name: array[keep_row] for name, array in columns.arrays.items()}
    keep_text = keep_row[columns.text_rows]
    old = columns.messages
    messages = old[which]
    messages.first_subset = np.cumsum(messages.subsets) - messages.subsets
    messages.first_value = np.cumsum(messages.values) - messages.values
    return Columns(arrays, messages, BadMessages.of(messages), before[columns.subset_starts[keep_subset]],
                   before[columns.text_rows[keep_text]], columns.text_of_rows[keep_text], columns.elements,
                   columns.code_texts, columns.texts, columns.bundled, columns.threads)

# --- per row ---------------------------------------------------------------------

def at_rows(array: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """array[rows] for ascending distinct rows; the array itself when they are all of its
    rows (dense data holds only Table B values: a gather of every row would copy it)."""
    return array if len(rows) == len(array) else array[rows]


def subset_of_rows(columns: Columns, rows: np.ndarray) -> np.ndarray:
    """Per row of `rows` (ascending), the number of its subset in ``columns.subset_starts``."""
    starts = columns.subset_starts
    if len(rows) * 8 < columns.rows():
        # A subset starts where its first value is; an empty subset starts where the next
        # one does, so the last start at or before a row is that row's subset.
        return np.searchsorted(starts, rows, side="right") - 1
    return at_rows(per_subset_row(columns, np.arange(len(starts))), rows)


def per_subset_row(columns: Columns, per_subset: np.ndarray) -> np.ndarray:
    """A value of each subset, repeated for each of its rows: subsets tile the rows
    in order, so per-row numbers are runs, filled by repeat."""
    lengths = np.diff(np.append(columns.subset_starts, columns.rows()))
    return np.repeat(per_subset, lengths)


def per_message_row(columns: Columns, per_message: np.ndarray) -> np.ndarray:
    """A value of each message, repeated for each of its rows."""
    return repeat(per_message, columns.messages.values, columns.rows(), columns.threads)


def repeat(values: np.ndarray, counts: np.ndarray, rows: int, threads: int) -> np.ndarray:
    """np.repeat(values, counts), `rows` long: a long one in the engine's memory, which it
    keeps for the next call (fresh memory of that size costs more than the repeating), and
    on its threads."""
    if rows < 1 << 16 or values.dtype == object:
        return np.repeat(values, counts)
    return np.asarray(_engine.repeat(np.ascontiguousarray(values), np.ascontiguousarray(counts, dtype=np.int64),
                                     threads))


def on_side(cells: np.ndarray, rows: int, threads: int) -> np.ndarray:
    """A table of `rows` rows (`cells`, row after row) as a (columns, rows) array stored column
    after column. A large one is turned in tiles on the engine's threads, into its memory:
    numpy's transposing copy goes a cell at a time down each column, several times slower."""
    if cells.size < 1 << 16 or cells.dtype.itemsize != 8:
        return np.ascontiguousarray(cells.reshape(rows, -1).T)
    return np.asarray(_engine.transpose(np.ascontiguousarray(cells), rows, threads)).reshape(-1, rows)


def texts_of_rows(columns: Columns, rows: np.ndarray | None = None) -> np.ndarray:
    """Per row (of `rows` when given): its text, else None."""
    per_text = np.array(list(columns.texts) + [None], dtype=object)
    if rows is None:
        index = np.full(columns.rows(), len(columns.texts), dtype=np.int64)  # the last entry: None
        index[columns.text_rows] = columns.text_of_rows
        return per_text[index]
    index = np.full(len(rows), len(columns.texts), dtype=np.int64)
    place = np.minimum(np.searchsorted(columns.text_rows, rows), max(len(columns.text_rows) - 1, 0))
    if len(columns.text_rows):
        holds = columns.text_rows[place] == rows
        index[holds] = columns.text_of_rows[place[holds]]
    return per_text[index]


def element_field(columns: Columns, field: int, rows: np.ndarray | None = None) -> np.ndarray:
    """Per row (of `rows` when given): a field of the row's Table B entry (1 key, 2 name or
    3 unit), else None."""
    element = columns.arrays["element"] if rows is None else columns.arrays["element"][rows]
    per_element = np.array([e[field] or None for e in columns.elements] + [None], dtype=object)
    return per_element[np.where(element < 0, len(columns.elements), element)]

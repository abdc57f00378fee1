"""Reports batch by batch: a source of any size read as a sequence of tables of
bounded size, each one what :func:`quorvel.read_values` or :func:`quorvel.read_bufr`
gives for its messages.

Parts of files are gathered into a batch of about the rows asked for (at the
density of the batch before), the batch is decoded in one engine call, and its
messages are handed on in tables of at most that many rows: so memory goes with
the batch, not with the source.
"""

from __future__ import annotations

import functools
import json
import os
import sys
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from quorvel.columns import (BadMessages, Columns, Tables, check_definitions_argument, check_errors_argument,
                             decode, default_threads, report, slice_messages)
from quorvel.extras import require
from quorvel.long_table import long_arrow, long_frame
from quorvel.sources import Budget, FilePart, FileProblem, Source, file_parts
from quorvel.wide_table import BY, WideRequest, split_by_kind

if TYPE_CHECKING:
    import pyarrow

#: Values a table holds at most by default: about 40 MB of long table. A wide table is given
#: as many reports as hold that many values, unless told a number of reports: a report has
#: some 150 values in SYNOP, thousands in some satellite data (as many columns).
DEFAULT_ROWS = 1 << 20
#: Octets of BUFR one batch takes at most, however sparse its values.
MOST_BATCH_BYTES = 1 << 26


def iter_batches(source: Source, rows: int | None = None, *, wide: bool = False,
                 columns: Iterable[str] | str | None = None, filters: dict | None = None, arrow: bool = False,
                 tables: Tables | None = None, definitions: str | os.PathLike | None = None,
                 errors: str = "raise", threads: int | None = None, by: str | None = None,
                 context: bool = False) -> Iterator[Any]:
    """The tables of a source, batch by batch: each a DataFrame of the long table
    (as :func:`quorvel.read_values` gives it) of at most `rows` values (default
    1,048,576), or with ``wide=True`` of the wide table (as :func:`quorvel.read_bufr`
    gives it, with its ``columns=`` and ``filters=``) of at most `rows` reports (default:
    the reports of about 1,048,576 values); with ``arrow=True`` a
    ``pyarrow.RecordBatch`` of the same table instead.

    A table holds whole messages, in the order of the source; a message with more
    values (or reports) than `rows` comes alone. Resident memory goes with `rows`,
    not with the size of the source. A wide table's columns are those its own
    reports have (give ``columns=`` for the same columns in every table).

    ``by="template"`` (wide tables only): ``(kind, table)`` pairs instead, each table
    holding the reports of one kind (see :func:`quorvel.wide_table.kind_name`) of a
    batch, as ``read_bufr(..., by="template")`` groups them: a batch of SYNOP, TEMP and
    satellite reports gives one table of each rather than one of all their columns.

    ``errors``: "raise" yields the tables before the first bad message, then
    raises its DecodeError; "skip" and "warn" decode every good message, and each
    bad one (and each file that gives none) is listed in the ``attrs["errors"]``
    of the table it falls in (``errors`` in the schema metadata of a RecordBatch),
    a table of no rows being yielded for errors that fall in no other (its kind None).
    ``context=True`` (long tables): the context columns of ``read_values(context=True)``.
    Other arguments as in :func:`quorvel.read_values` and :func:`quorvel.read_bufr`.
    """
    if arrow:
        require("pyarrow", "arrow")
    else:
        require("pandas", "pandas")
    by_reports = wide and rows is not None   # else tables are bounded by their values
    rows = DEFAULT_ROWS if rows is None else _rows_argument(rows)
    check_errors_argument(errors)
    threads = default_threads(threads)
    check_definitions_argument(definitions)
    if wide and context:
        raise TypeError("context= adds columns to the long table; the wide table takes conditions in columns=")
    if not wide and (columns is not None or filters is not None or by is not None):
        raise TypeError("columns=, filters= and by= shape the wide table: give them with wide=True")
    if by not in BY:
        raise ValueError(f"by must be one of {', '.join(map(repr, BY))}, not {by!r}")
    asked = WideRequest.of(columns, filters) if wide else None
    options = asked.decode_options() if asked else {"context": context}
    table = _table_maker(asked, arrow)
    tables_of = _tables_by_kind(table) if by else lambda chunk: [table(chunk)]
    budget = Budget(most=MOST_BATCH_BYTES, values=rows)
    for parts in _part_groups(source, budget):
        decoded = decode(parts, tables, definitions, "skip", threads, **options)
        if asked:
            asked.check_known(decoded)
        sizes = decoded.messages.subsets if by_reports else decoded.messages.values
        budget.observe(sum(len(p.data) for p in parts if isinstance(p, FilePart)), int(np.sum(sizes)))
        problems = [(len(parts), p) for p in parts if isinstance(p, FileProblem)]
        yield from _tables_of_batch(decoded, sizes.tolist(), rows, problems, errors, tables_of)
        del decoded
        release_memory()


def _rows_argument(rows: Any) -> int:
    if not isinstance(rows, (int, np.integer)) or isinstance(rows, bool):
        raise TypeError(f"rows takes a whole number of at least 1, not {rows!r}")
    if rows < 1:
        raise ValueError(f"rows must be at least 1, not {rows}")
    return int(rows)


def _part_groups(source: Source, budget: Budget) -> Iterator[list[FilePart | FileProblem]]:
    """The parts of a source gathered into batches of about the budget's octets. A
    file's problem ends its batch, so that it follows the messages before it."""
    group: list[FilePart | FileProblem] = []
    octets = 0
    for part in file_parts(source, budget.limit):
        if isinstance(part, FilePart) and group and octets + len(part.data) > budget.limit():
            yield group
            group, octets = [], 0
        group.append(part)
        if isinstance(part, FileProblem):
            yield group
            group, octets = [], 0
        else:
            octets += len(part.data)
    if group:
        yield group


def _tables_of_batch(decoded: Columns, sizes: list[int], rows: int, problems: list[tuple[int, FileProblem]],
                     errors: str, tables_of: Callable[[Columns], list[Any]]) -> Iterator[Any]:
    """A decoded batch in tables of whole messages of at most `rows` rows (counted by
    `sizes`, per message), bad messages reported as `errors` says."""
    if errors == "raise":
        bad = decoded.messages.bad()
        stop = int(bad[0]) if len(bad) else len(sizes)
        for start, end in message_chunks(sizes[:stop], rows):
            yield from tables_of(slice_messages(decoded, start, end))
        report(decoded.errors, errors)   # the first bad message, or a file's problem, raises
        return
    report(decoded.errors, errors)
    chunks = list(message_chunks(sizes, rows)) or [(0, 0)]
    for start, end in chunks:
        chunk = slice_messages(decoded, start, end)
        if end == len(sizes) and problems:   # a batch's problems come after its messages
            chunk.errors = BadMessages.of(chunk.messages, problems)
        if len(chunk.messages) or len(chunk.errors):
            yield from tables_of(chunk)


def _tables_by_kind(table: Callable[[Columns], Any]) -> Callable[[Columns], list[tuple[str | None, Any]]]:
    """(kind, table) per kind of report in a chunk, the chunk's bad messages on the
    first (on a table of no rows, kind None, when no report is good)."""
    def tables_of(chunk: Columns) -> list[tuple[str | None, Any]]:
        kinds = split_by_kind(chunk)
        if not kinds:
            return [(None, table(chunk))]   # bad messages only: they give no row
        pairs = []
        for i, (kind, part) in enumerate(kinds):
            part.errors = chunk.errors if i == 0 else BadMessages()
            pairs.append((kind, table(part)))
        return pairs

    return tables_of


def _table_maker(asked: WideRequest | None, arrow: bool) -> Callable[[Columns], Any]:
    """How a chunk becomes a table: the long table, or the wide table `asked` for."""
    if not arrow:
        return asked.frame if asked else long_frame

    def record_batch(columns: Columns) -> "pyarrow.RecordBatch":
        made = asked.arrow(columns) if asked else long_arrow(columns, with_errors=False)
        made = made.replace_schema_metadata({"errors": json.dumps(list(columns.errors))})
        return _one_record_batch(made)

    return record_batch


def _one_record_batch(table: "pyarrow.Table") -> "pyarrow.RecordBatch":
    import pyarrow as pa

    batches = table.combine_chunks().to_batches()
    if len(batches) == 1:
        return batches[0]
    return pa.RecordBatch.from_pylist([], schema=table.schema)


def message_chunks(counts: list[int], most: int) -> Iterator[tuple[int, int]]:
    """(start, stop) of runs of messages, given each one's count of rows, holding
    at most `most` rows (or one message, when it alone holds more)."""
    start, held = 0, 0
    for i, count in enumerate(counts):
        if held and held + count > most:
            yield start, i
            start, held = i, 0
        held += count
    if start < len(counts):
        yield start, len(counts)


def release_memory() -> None:
    """Give the memory of the batch before back to the system before the next one.

    Freed memory otherwise stays with the allocators (C's heap arenas, one per
    decoding thread, and pyarrow's pool) in pieces that the next batch's
    differently sized arrays do not all reuse, and the process grows from batch
    to batch."""
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None:
        pyarrow.default_memory_pool().release_unused()
    trim = _malloc_trim()
    if trim is not None:
        trim(0)


@functools.cache
def _malloc_trim():
    """glibc's malloc_trim, or None on other C libraries."""
    import ctypes
    import ctypes.util

    if not sys.platform.startswith("linux"):
        return None
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None

"""Tables written batch by batch: Parquet, CSV or JSON lines, chosen by the
output's extension.

The long table has one fixed schema. The wide table gains columns as reports
bring new elements, and a Parquet or CSV file has one schema for all its rows:
each batch is spooled to an Arrow file of its own beside the output, and when
the last one is in, the spooled batches are copied into the output under the
union of their columns (in the order they first appeared), one batch in memory
at a time. JSON lines need no union: each line holds its report's own columns.
The output appears under its name only when complete. Written to a directory,
the wide table of each kind of report goes to a Parquet file of its own.
"""

from __future__ import annotations

from typing import Any
import json
import os
import pathlib
import re
import shutil
import sys
import tempfile

FORMATS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl",
           ".json": "jsonl"}


def format_of(path: str) -> str:
    suffix = pathlib.Path(path).suffix.lower()
    if suffix not in FORMATS:
        raise ValueError(f"cannot tell the format of {path}: name it .parquet, .csv or .jsonl")
    return FORMATS[suffix]


def long_schema():
    import pyarrow as pa

    text = pa.string()
    return pa.schema([("file", text), ("message", pa.int64()), ("subset", pa.int64()), ("position", pa.int64()),
                      ("descriptor", pa.int64()), ("kind", text), ("key", text), ("name", text),
                      ("value", pa.float64()), ("text", text), ("missing", pa.bool_()), ("unit", text),
                      ("meaning", text), ("raw", pa.uint64())])


def is_text(t) -> bool:
    import pyarrow as pa

    return pa.types.is_string(t) or pa.types.is_large_string(t) or (
        pa.types.is_dictionary(t) and is_text(t.value_type))


def encoded(schema):
    """`schema` with text columns dictionary-encoded, as they are handed to the Parquet writer."""
    import pyarrow as pa

    return pa.schema([pa.field(f.name, pa.dictionary(pa.int32(), pa.string()) if is_text(f.type) else f.type)
                      for f in schema])


def common_type(a, b):
    """The type both a and b fit: the other one beside null, float64 for mixed numbers, else text."""
    import pyarrow as pa

    if a == b or pa.types.is_null(b):
        return a
    if pa.types.is_null(a):
        return b
    if all(pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_boolean(t) for t in (a, b)):
        return pa.float64()
    return pa.string()


def conform(table, schema):
    """`table` with exactly the columns of `schema`: missing ones null, others cast.
    A text column may come dictionary-encoded or not; the other way round costs
    one pass over it."""
    import pyarrow as pa

    # Looked up by name in a dict: a wide table has thousands of columns.
    given = dict(zip(table.column_names, table.columns))
    columns = []
    for field in schema:
        column = given.get(field.name)
        if column is None:
            columns.append(pa.nulls(len(table), field.type))
            continue
        if pa.types.is_dictionary(field.type) and not pa.types.is_dictionary(column.type):
            column = column.cast(pa.string()).dictionary_encode()
        columns.append(column.cast(field.type))
    return pa.table(columns, schema=schema)


#: Rows of one Parquet row group at most: pyarrow's own default, as pandas' to_parquet writes.
ROW_GROUP_ROWS = 1 << 20
#: Octets of Arrow data gathered for one row group at most: a wide table of thousands of
#: columns reaches it long before ROW_GROUP_ROWS, and memory stays bounded.
ROW_GROUP_BYTES = 1 << 26


def partial_name(path: str, pid: int) -> str:
    """The hidden file a run writes `path` into until it is complete; the run's PID
    in its name tells a later run whether the run that left it is still alive."""
    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(folder, f".{name}.{pid}.partial")


def spool_prefix(path: str) -> str:
    """The start of the name of the folder a run spools the batches of `path` to (beside it)."""
    return f".{os.path.basename(os.path.abspath(path))}.{os.getpid()}.spool-"


def remove_stale_leftovers(path: str) -> None:
    """Removes the partial file and spool folders of `path` that runs no longer alive
    left behind (killed before they could clean up): no later run would replace them,
    as each names its own by its PID."""
    if sys.platform == "win32":   # os.kill would end the process rather than probe it
        return
    folder, name = os.path.split(os.path.abspath(path))
    leftover = re.compile(rf"\.{re.escape(name)}\.(\d+)\.(?:partial|spool-.+)")
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        match = leftover.fullmatch(entry)
        if match is None or is_alive(int(match.group(1))):
            continue
        found = os.path.join(folder, entry)
        if os.path.isdir(found) and not os.path.islink(found):
            shutil.rmtree(found, ignore_errors=True)
        else:
            try:
                os.remove(found)
            except OSError:
                pass


def is_alive(pid: int) -> bool:
    """Whether a process of this PID runs (this one always does)."""
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True
    return True


class TableWriter:
    """Writes Arrow tables of one schema (the long table) to Parquet or CSV, or
    any tables to JSON lines; `close()` moves the finished file into place.

    Parquet is written in row groups of many batches (up to ROW_GROUP_ROWS rows or
    ROW_GROUP_BYTES octets): a row group per batch would repeat every column's
    metadata and dictionary per few hundred reports."""

    def __init__(self, path: str, schema=None):
        self.path = path
        self.format = format_of(path)
        self.schema = None if schema is None else self.written_schema(schema)
        remove_stale_leftovers(path)
        self.partial = partial_name(path, os.getpid())
        self._writer: Any = None
        self._text: Any = None
        self._gathered: list = []   # tables of the next Parquet row group
        self._gathered_rows = self._gathered_bytes = 0

    def written_schema(self, schema):
        """Parquet takes text columns dictionary-encoded (they read back as plain text:
        the file keeps no Arrow schema of its own)."""
        return encoded(schema) if self.format == "parquet" else schema

    def write(self, table) -> None:
        if self.schema is not None:
            table = conform(table, self.schema)
        if self.format == "jsonl":
            self._write_json_lines(table)
            return
        if self._writer is None:
            self._writer = self._open(table.schema)
        if self.format != "parquet":
            self._writer.write_table(table)
            return
        self._gathered.append(table)
        self._gathered_rows += len(table)
        self._gathered_bytes += table.nbytes
        if self._gathered_rows >= ROW_GROUP_ROWS or self._gathered_bytes >= ROW_GROUP_BYTES:
            self._write_row_group()

    def _write_row_group(self) -> None:
        """The gathered tables as one row group (more when over ROW_GROUP_ROWS). Their text
        columns share one dictionary, so that each column chunk is dictionary-encoded:
        batches each with their own dictionary make the Parquet writer fall back to
        plain text."""
        if not self._gathered:
            return
        import pyarrow as pa

        table = pa.concat_tables(self._gathered).unify_dictionaries()
        self._gathered, self._gathered_rows, self._gathered_bytes = [], 0, 0
        self._writer.write_table(table, row_group_size=ROW_GROUP_ROWS)

    def _open(self, schema):
        if self.format == "parquet":
            import pyarrow.parquet as pq

            return pq.ParquetWriter(self.partial, schema, store_schema=False)
        import pyarrow.csv as csv

        return csv.CSVWriter(self.partial, schema)

    def _write_json_lines(self, table) -> None:
        if self._text is None:
            self._text = open(self.partial, "w", encoding="utf-8")
        names = table.column_names
        columns = [table[name].to_pylist() for name in names]
        lines = []
        for row in zip(*columns):
            record = {name: value for name, value in zip(names, row) if value is not None and value == value}
            lines.append(json.dumps(record, ensure_ascii=False, default=str))
        if lines:
            self._text.write("\n".join(lines) + "\n")

    def close(self) -> None:
        """Finish the file and give it its name."""
        if self._writer is None and self._text is None and self.schema is not None and self.format != "jsonl":
            self._writer = self._open(self.schema)   # no rows: the header or schema alone
        if self._writer is not None:
            self._write_row_group()
        for handle in (self._writer, self._text):
            if handle is not None:
                handle.close()
        self._writer = self._text = None
        os.replace(self.partial, self.path)

    def discard(self) -> None:
        """Give up: close and remove the partial file."""
        for handle in (self._writer, self._text):
            if handle is not None:
                try:
                    handle.close()
                except Exception:  # the writer may be half-way through a row group
                    pass
        self._writer = self._text = None
        if os.path.exists(self.partial):
            os.remove(self.partial)


#: Octets of batches the wide tables of one run keep in memory before they spool them to files.
SPOOL_MEMORY = 1 << 26


class SpoolMemory:
    """The octets of batches that the wide writers of one run may still keep in memory:
    shared, so that writing many tables at once keeps no more than writing one."""

    def __init__(self, octets: int | None = None):
        self.left = SPOOL_MEMORY if octets is None else octets


def spool_table(table, path: str) -> None:
    """A batch kept in a file until the output is written: Arrow's own format, compressed
    with LZ4, which writes and reads back several times faster than Parquet."""
    import pyarrow as pa

    compression = "lz4" if pa.Codec.is_available("lz4") else None
    with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(
            sink, table.schema, options=pa.ipc.IpcWriteOptions(compression=compression)) as writer:
        writer.write_table(table)


def unspool_table(path: str):
    """A spooled batch, read whole; the file is closed after (so that it can be removed)."""
    import pyarrow as pa

    with pa.OSFile(path, "rb") as source:
        return pa.ipc.open_file(source).read_all()


class WideWriter:
    """The wide table batch by batch: kept (in memory while `memory` allows, the rest
    spooled to files), then written under the union of the batches' columns (JSON lines
    directly)."""

    def __init__(self, path: str, memory: SpoolMemory | None = None):
        self.out = TableWriter(path)
        self.direct = self.out.format == "jsonl"
        self.spool: Any = None if self.direct else tempfile.TemporaryDirectory(
            prefix=spool_prefix(path), dir=os.path.dirname(os.path.abspath(path)))
        self.parts: list[Any] = []   # Arrow tables, or the names of spooled ones
        self.memory = SpoolMemory() if memory is None else memory
        self.fields: dict[str, object] = {}

    def write(self, table) -> None:
        if self.direct:
            self.out.write(table)
            return
        for field in table.schema:
            known = self.fields.get(field.name)
            self.fields[field.name] = field.type if known is None else common_type(known, field.type)
        if table.nbytes <= self.memory.left:
            self.memory.left -= table.nbytes
            self.parts.append(table)
            return
        name = os.path.join(self.spool.name, f"{len(self.parts):08d}.arrow")
        spool_table(table, name)
        self.parts.append(name)

    def close(self) -> None:
        if not self.direct:
            import pyarrow as pa

            schema = pa.schema([pa.field(n, pa.string() if pa.types.is_null(t) or is_text(t) else t)
                                for n, t in self.fields.items()])
            self.out.schema = self.out.written_schema(schema)
            while self.parts:
                part = self.parts.pop(0)   # each batch let go of once written
                if isinstance(part, str):
                    self.out.write(unspool_table(part))
                    os.remove(part)
                else:
                    self.out.write(part)
                    self.memory.left += part.nbytes
                del part
            self.spool.cleanup()
        self.out.close()

    def discard(self) -> None:
        self.out.discard()
        if self.spool is not None:
            self.spool.cleanup()


class KindsWriter:
    """The wide table of each kind of report in a directory, one Parquet file per kind
    (``DIR/<kind>.parquet``), each written as WideWriter writes one table; their batches
    share one memory allowance."""

    def __init__(self, folder: str):
        self.folder = folder
        self.memory = SpoolMemory()
        self.writers: dict[str, WideWriter] = {}

    def write(self, kind: str, table) -> None:
        if kind not in self.writers:
            self.writers[kind] = WideWriter(os.path.join(self.folder, f"{kind}.parquet"), self.memory)
        self.writers[kind].write(table)

    def close(self) -> None:
        for writer in self.writers.values():
            writer.close()

    def discard(self) -> None:
        for writer in self.writers.values():
            writer.discard()

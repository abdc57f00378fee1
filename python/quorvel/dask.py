"""BUFR archives as Dask DataFrames: one partition per file, or per group of
small files, decoded wherever Dask runs its tasks (threads, processes, or the
workers of a distributed cluster).

Every partition has the same columns, those of ``meta``: given by the caller,
or else the frame of the first partition that holds a report (read on the
client), plus any ranked names (``#1#airTemperature``) asked for in
``columns`` that it lacks. Columns a later file brings beyond those are left
out; missing ones are empty. Pass ``meta`` (an empty frame with the columns and
dtypes wanted, e.g. ``quorvel.read_bufr(sample)[:0]``) to fix the schema yourself.

Tables are read once per worker process: the bundled tables and definitions
roots by the engine, a ``tables=`` factory by :class:`TablesOnce`.
"""

from __future__ import annotations

import os
import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING

import _quorvel
from quorvel import long_table, sources, wide_table
from quorvel.columns import check_errors_argument, decode
from quorvel.extras import require

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

#: Octets of BUFR files grouped into one partition; a larger file has one of its own.
#: Dense satellite data holds some six values per octet and a long table takes about a
#: hundred octets per value in pandas: a megabyte of BUFR can make a gigabyte of frame.
PARTITION_BYTES = 1 << 20


class TablesOnce:
    """A TableSet made by `factory` once per process: a TableSet cannot travel
    between processes, the function that makes it can."""

    made: dict[str, _quorvel.TableSet] = {}

    def __init__(self, factory: Callable[[], _quorvel.TableSet]):
        if isinstance(factory, _quorvel.TableSet) or not callable(factory):
            raise TypeError("tables= takes a function that returns a TableSet, such as quorvel.default_tables "
                            "(a TableSet cannot be sent to other processes)")
        self.factory = factory
        self.key = uuid.uuid4().hex

    def get(self) -> _quorvel.TableSet:
        if self.key not in TablesOnce.made:
            TablesOnce.made[self.key] = self.factory()
        return TablesOnce.made[self.key]


def file_groups(paths: str | os.PathLike | Iterable[str | os.PathLike], partition_bytes: int) -> list[tuple[str, ...]]:
    """The files of `paths` (paths, directories, glob patterns) in groups of about
    `partition_bytes` (0: one file each), in order."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    for path in paths:
        if not isinstance(path, (str, os.PathLike)):   # bytes would be taken octet by octet
            raise TypeError(f"quorvel.dask reads files: give paths, directories or glob patterns, "
                            f"not {type(path).__name__}")
    files = [name for path in paths for name in sources.files_of(os.fspath(path))]
    if not files:
        raise FileNotFoundError(f"no files match {paths!r}")
    groups: list[tuple[str, ...]] = []
    group: list[str] = []
    size = 0
    for name in files:
        group.append(name)
        size += os.path.getsize(name)
        if size >= partition_bytes:
            groups.append(tuple(group))
            group, size = [], 0
    if group:
        groups.append(tuple(group))
    return groups


def _frame(files: tuple[str, ...], wide: bool, wanted, filters, tables: TablesOnce | None, definitions, errors: str,
           threads: int) -> "pandas.DataFrame":
    asked = wide_table.WideRequest.of(wanted, filters) if wide else None
    decoded = decode(list(files), None if tables is None else tables.get(), definitions, errors, threads,
                     **(asked.decode_options() if asked else {}))
    return asked.frame(decoded) if asked else long_table.long_frame(decoded)


def conform(frame: "pandas.DataFrame", meta: "pandas.DataFrame") -> "pandas.DataFrame":
    """`frame` with the columns and dtypes of `meta`: missing columns empty, others left out.
    Categoricals keep their own categories (they differ from partition to partition)."""
    import pandas as pd

    out = frame.reindex(columns=meta.columns)
    for name, dtype in meta.dtypes.items():
        if isinstance(dtype, pd.CategoricalDtype):
            if not isinstance(out[name].dtype, pd.CategoricalDtype):
                out[name] = out[name].astype("category")
        elif out[name].dtype != dtype:
            try:
                out[name] = out[name].astype(dtype)
            except (TypeError, ValueError) as error:
                raise TypeError(f"column {name} does not fit the dtype {dtype} of meta ({error}); "
                                f"give meta= with the dtypes these files need") from None
    return out


class _Partition:
    """The function each partition runs: decode a group of files, conform to meta."""

    def __init__(self, wide: bool, columns, filters, tables, definitions, errors, threads):
        self.args = (wide, columns, filters, tables, definitions, errors, threads)
        self.meta = None

    def __call__(self, files: tuple[str, ...]) -> "pandas.DataFrame":
        frame = _frame(files, *self.args)
        return frame if self.meta is None else conform(frame, self.meta)


def _first_meta(groups: Sequence[tuple[str, ...]], read: _Partition, columns) -> "pandas.DataFrame":
    """The empty frame of the first group that gives a row (or of the last group), with ranked names
    asked for in `columns` that it lacks added as float64."""
    import pandas as pd

    for files in groups:
        frame = read(files)
        if len(frame):
            break
    meta = frame.iloc[:0]
    wanted = [columns] if isinstance(columns, str) else list(columns or [])
    for name in wanted:
        if name.startswith("#") and name not in meta.columns:
            meta = meta.assign(**{name: pd.Series(dtype="float64")})
    return meta


def _from_map(paths, wide: bool, columns, filters, meta, tables, definitions, errors: str, threads: int,
              partition_bytes: int) -> "dask.dataframe.DataFrame":
    dd = require("dask.dataframe", "dask").dataframe
    check_errors_argument(errors)
    groups = file_groups(paths, partition_bytes)
    read = _Partition(wide, columns, filters, None if tables is None else TablesOnce(tables), definitions, errors,
                      threads)
    if meta is None:
        meta = _first_meta(groups, read, columns)
    # Each partition has categories of its own.
    meta = read.meta = dd.utils.clear_known_categories(meta)
    return dd.from_map(read, groups, meta=meta, label="read-bufr" if wide else "read-bufr-values",
                       enforce_metadata=False)


def read_bufr(paths, columns: Iterable[str] | str | None = None, filters: dict | None = None, *,
              meta: "pandas.DataFrame | None" = None, tables: Callable[[], _quorvel.TableSet] | None = None,
              definitions: str | os.PathLike | None = None, errors: str = "raise", threads: int = 1,
              partition_bytes: int = PARTITION_BYTES) -> "dask.dataframe.DataFrame":
    """:func:`quorvel.read_bufr` over files as a Dask DataFrame, one partition per file or group of files.

    ``paths``: a path, directory or glob pattern, or a list of those. ``columns``, ``filters``,
    ``definitions``, ``errors`` as in :func:`quorvel.read_bufr`. ``meta``: the columns and
    dtypes of every partition (default: the first partition's, see the module's notes).
    ``tables``: a function returning a TableSet, called once per worker process.
    ``threads``: decoding threads per partition. ``partition_bytes``: files are grouped up to
    this many octets per partition (0: one file per partition). Each partition's index counts
    its own rows from 0.
    """
    return _from_map(paths, True, columns, filters, meta, tables, os.fspath(definitions) if definitions else None,
                     errors, threads, partition_bytes)


def read_values(paths, *, meta: "pandas.DataFrame | None" = None,
                tables: Callable[[], _quorvel.TableSet] | None = None, definitions: str | os.PathLike | None = None,
                errors: str = "raise", threads: int = 1,
                partition_bytes: int = PARTITION_BYTES) -> "dask.dataframe.DataFrame":
    """:func:`quorvel.read_values` over files as a Dask DataFrame (one row per value); arguments
    as in :func:`read_bufr`. String columns are categoricals of unknown categories."""
    return _from_map(paths, False, None, None, meta, tables, os.fspath(definitions) if definitions else None,
                     errors, threads, partition_bytes)

"""pandas DataFrames and Arrow record batches of the long and wide tables, made of their
columns as they are.

The decoded columns are the engine's own memory (or arrays made for this one
frame), so none is copied: numbers become blocks as they lie, and many number
columns of the wide table are one block. pandas' general constructor would
check, wrap and copy each column again, which costs more than decoding a small
message.
"""

from __future__ import annotations

import functools
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from quorvel import _engine

if TYPE_CHECKING:
    import pyarrow

#: A block: a column (one-dimensional) or several (the rows of a two-dimensional
#: numpy array), and the places of its columns in the frame.
Block = tuple[Any, Sequence[int]]


def frame_of_blocks(names: Sequence[str], blocks: list[Block], rows: int) -> "pandas.DataFrame":
    """A DataFrame of columns `names`, each taken from the block that places it.

    A one-dimensional numpy column of objects becomes what pandas would infer of it
    (texts: pandas strings); every other column is taken as it is."""
    import pandas as pd

    try:
        from pandas.api.internals import create_dataframe_from_blocks
    except ImportError:   # pandas before 2.3: the general constructor, column by column
        return pd.DataFrame(_as_dict(names, blocks), columns=list(names), copy=False)
    made = [(_block_values(values), np.asarray(places, dtype=np.intp)) for values, places in blocks]
    return create_dataframe_from_blocks(made, pd.RangeIndex(rows), _column_index(tuple(names)))


def _block_values(values: Any) -> Any:
    if isinstance(values, np.ndarray):
        if values.ndim == 2:
            return values
        if values.dtype != object:
            return values.reshape(1, -1)
    import pandas as pd

    if isinstance(values, pd.api.extensions.ExtensionArray):
        return values   # a Categorical, say: taken as it is
    # Objects (and pandas Series): what the general constructor would make of them.
    inferred = pd.Series(values, copy=False).array
    return inferred.to_numpy().reshape(1, -1) if isinstance(inferred, pd.arrays.NumpyExtensionArray) else inferred


def _as_dict(names: Sequence[str], blocks: list[Block]) -> dict[str, Any]:
    columns: dict[str, Any] = {}
    for values, places in blocks:
        for k, place in enumerate(places):
            columns[names[place]] = values[k] if isinstance(values, np.ndarray) and values.ndim == 2 else values
    return columns


@functools.lru_cache(maxsize=16)
def _column_index(names: tuple[str, ...]) -> Any:
    import pandas as pd

    return pd.Index(names)


#: A column handed to Arrow by the engine: (name, numbers, None), or (name, codes,
#: the texts they index); codes below 0 are nulls.
ArrowColumn = tuple[str, np.ndarray, Any]


def arrow_batch(columns: Sequence[ArrowColumn], metadata: dict[str, str] | None = None, nan_is_null: bool = False,
                threads: int = 1) -> "pyarrow.RecordBatch":
    """A pyarrow RecordBatch of columns lent as they are, in one import through Arrow's C data
    interface: a pyarrow call per column would cost more than the decode of a small message,
    and a wide table has thousands of columns. With `nan_is_null`, a NaN number is null."""
    import pyarrow as pa

    capsules = _engine.arrow_columns(columns, metadata, nan_is_null, threads)
    if len(columns) > KEYED_COLUMNS or not hasattr(pa.RecordBatch, "_import_from_c"):
        return pa.record_batch(_ArrowExport(capsules))
    # Arrow reads the schema again with each batch, a node per column and dictionary: for a
    # small message that costs a fifth of the import. One read before stands for it.
    key, address = _engine.arrow_import_key(*capsules)
    schema = _schemas.get(key)
    if schema is not None:
        return pa.RecordBatch._import_from_c(address, schema)
    batch = pa.record_batch(_ArrowExport(capsules))
    if len(_schemas) >= KEPT_SCHEMAS:
        _schemas.clear()
    _schemas[key] = batch.schema
    return batch


#: Batches of at most this many columns have their schema kept, by the engine's key of it
#: (the long table's, or the wide table of a kind of message), at most KEPT_SCHEMAS of them.
KEYED_COLUMNS = 256
KEPT_SCHEMAS = 64
_schemas: dict[bytes, "pyarrow.Schema"] = {}


@dataclass(frozen=True)
class _ArrowExport:
    """Capsules of Arrow's C data interface, as its PyCapsule protocol hands them over."""

    capsules: tuple[Any, Any]

    def __arrow_c_array__(self, requested_schema: Any = None) -> tuple[Any, Any]:
        return self.capsules

"""The package's decoding engine: many messages into value columns."""

from collections.abc import Iterable, Sequence
from typing import Any

import _quorvel
from typing_extensions import Buffer

class Array:
    """An array of decoded values that it owns alone; numpy.asarray reads it with its dtype."""

    def __len__(self) -> int: ...

class Batch:
    """The value and message columns of one decode call. Arrays are lent with their dtypes."""

    # one row per value
    descriptor: Array              # int32
    kind: Array                    # uint8: element, text, associated, marker, signify character
    missing: Array                 # bool
    value: Array                   # float64
    raw: Array                     # uint64
    element: Array                 # int32: number in `elements`, or -1
    subset: Array | None           # int32: the row's subset in its message, from 1; None unless long_table
    position: Array | None         # int32: the row's position in its subset, from 1; None unless long_table
    context: Array | None          # int32: per qualifier kind, per row, how many rows back its qualifier in force is (-1: none); None unless context
    subset_starts: Array           # int64: row of each subset's first value
    text_rows: Array               # int64: the rows holding a text, ascending
    text_of_rows: Array            # int32: per such row, its index in `texts`
    texts: list[str]
    elements: list[tuple[int, str, str, str]]  # per element number: code, key, name, unit
    # The long table's text columns: per row a code into the column's texts (-1: none), of the narrowest
    # of int8, int16, int32 that holds them; None unless long_table. Texts sorted, but kind's.
    kind_code: Array | None        # "element", "text", "associated", "marker"
    key_code: Array | None         # the Table B entry's key
    name_code: Array | None        # the entry's name, or the fixed name of a value without one
    text_code: Array | None        # the row's text (an element's or a 2 05 text); none when it holds none
    unit_code: Array | None
    meaning_code: Array | None     # the value's code- or flag-table meaning; none when missing
    kind_texts: tuple[str, ...] | None
    key_texts: tuple[str, ...] | None
    name_texts: tuple[str, ...] | None
    text_texts: tuple[str, ...] | None
    unit_texts: tuple[str, ...] | None
    meaning_texts: tuple[str, ...] | None
    # one row per message
    # int64: a row of one entry per message for each of message_number_fields, one row after another:
    # source (index of the buffer), offset, length, edition, first_subset, subsets, first_value,
    # values, tail_octets (section 4's octets after the octet of the data's last bit)
    message_numbers: Array
    message_number_fields: tuple[str, ...]
    message_tail_bits_set: Array   # bool: a one after the data's last bit
    message_headers: Array         # int64: header_fields per message, one after another
    message_has_header: Array      # bool
    message_errors: list[tuple[int, str]]
    message_warnings: list[tuple[int, str]]
    header_fields: tuple[str, ...]

def scan(data: Buffer) -> list[tuple[int, int, int, str | None]]: ...
def parse_header(data: Buffer) -> dict[str, int]: ...
def repeat(values: Buffer, counts: Buffer, threads: int = 1, /) -> Array: ...
def transpose(values: Buffer, rows: int, threads: int = 1, /) -> Array: ...
def release_memory() -> int: ...
def bundled_versions(*, bundled: str, code_flags: str, local_tables: str = ...) -> tuple[int, int]: ...
def arrow_columns(
    columns: Sequence[tuple[str, Buffer, Sequence[str] | None]],
    metadata: dict[str, str] | None = None,
    nan_is_null: bool = False,
    threads: int = 1,
    /,
) -> tuple[Any, Any]: ...
def arrow_import_key(schema_capsule: Any, array_capsule: Any, /) -> tuple[bytes, int]: ...
def decode(
    buffers: Sequence[Buffer],
    *,
    tables: _quorvel.TableSet | None = None,
    definitions: str | None = None,
    bundled: str | None = None,
    code_flags: str | None = None,
    local_tables: str | None = None,
    threads: int = 1,
    labels: Iterable[str] | None = None,
    long_table: bool = False,
    table_b_only: bool = False,
    context: bool = False,
) -> Batch: ...
def message_parts(data: Buffer) -> dict[str, object]: ...
def new_references(
    messages: Sequence[Buffer],
    *,
    tables: _quorvel.TableSet | dict[object, _quorvel.TableSet] | None = None,
    definitions: str | None = None,
    bundled: str | None = None,
    code_flags: str | None = None,
    local_tables: str | None = None,
) -> list[tuple[tuple[int, int, int], ...]]: ...
def write(
    messages: dict[str, object],
    rows: dict[str, object],
    *,
    tables: _quorvel.TableSet | dict[object, _quorvel.TableSet] | None = None,
    definitions: str | None = None,
    bundled: str | None = None,
    code_flags: str | None = None,
    local_tables: str | None = None,
) -> list[bytes]: ...
def reads_back(
    messages: Sequence[Buffer],
    descriptor: Buffer,
    value: Buffer,
    missing: Buffer,
    text: Buffer,
    element: Buffer,
    texts: Sequence[str],
    scales: Sequence[int],
    *,
    first_values: Buffer | None = None,
    threads: int = 1,
    tables: _quorvel.TableSet | dict[object, _quorvel.TableSet] | None = None,
    definitions: str | None = None,
    bundled: str | None = None,
    code_flags: str | None = None,
    local_tables: str | None = None,
) -> bool: ...
def template_records(
    descriptors: Sequence[int],
    *,
    master_version: int = 0,
    tables: _quorvel.TableSet | dict[object, _quorvel.TableSet] | None = None,
    definitions: str | None = None,
    bundled: str | None = None,
    code_flags: str | None = None,
    local_tables: str | None = None,
) -> list[tuple[str, int, str, str, str, int, int, int]]: ...
def code_entries(
    code: int,
    *,
    master_version: int = 0,
    tables: _quorvel.TableSet | dict[object, _quorvel.TableSet] | None = None,
    definitions: str | None = None,
    bundled: str | None = None,
    code_flags: str | None = None,
    local_tables: str | None = None,
) -> list[tuple[int, int, str]]: ...

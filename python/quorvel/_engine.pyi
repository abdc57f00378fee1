"""The package's decoding engine: many messages into value columns."""

from collections.abc import Iterable, Sequence
from typing import Any

import _quorvel
from typing_extensions import Buffer

class Array:
    """An array of decoded values that it owns alone; read it with numpy.frombuffer."""

    def __len__(self) -> int: ...

def scan(data: Buffer) -> list[tuple[int, int, int, str | None]]: ...
def parse_header(data: Buffer) -> dict[str, int]: ...
def take(table: Buffer, index: Buffer, threads: int = 1, /) -> Array: ...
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
    positions: bool = False,
) -> dict[str, Any]: ...

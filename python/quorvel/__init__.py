"""quorvel: fast, exact decoding of WMO BUFR messages.

The native module ``_quorvel`` does the work; this package adds the command
line, the default tables and conveniences around it.
"""

import pathlib
from importlib.metadata import PackageNotFoundError, version

from _quorvel import (
    BufrMessage,
    DecodedValue,
    Descriptor,
    ElementDefinition,
    SequenceDefinition,
    TableSet,
    decode_values,
    decode_values_with_definitions,
    decode_values_with_tables,
    expand_descriptors,
    parse_all_bytes,
    parse_all_file,
    parse_bytes,
    parse_file,
)

from quorvel.reading import (
    DecodeError,
    DecodeWarning,
    Message,
    TablesWarning,
    iter_messages,
    read_bufr,
    read_values,
    read_values_arrow,
)

try:
    __version__ = version("quorvel")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

#: The WMO BUFR4 tables, version 45, as the WMO publishes them in CSV (MIT licence).
WMO_TABLES_DIR = pathlib.Path(__file__).resolve().parent / "tables" / "wmo_bufr4_v45"


def default_tables() -> TableSet:
    """Table B and Table D of the bundled WMO BUFR4 v45 tables (no code tables)."""
    return TableSet.from_bufr4_45(str(WMO_TABLES_DIR))


def release_memory() -> int:
    """Gives the memory the decoder keeps for later calls back to the system now,
    rather than when it has been idle for a few seconds; returns how many octets."""
    from quorvel import _engine

    return _engine.release_memory()


__all__ = [
    "BufrMessage",
    "DecodeError",
    "DecodeWarning",
    "Message",
    "TablesWarning",
    "iter_messages",
    "read_bufr",
    "read_values",
    "read_values_arrow",
    "release_memory",
    "DecodedValue",
    "Descriptor",
    "ElementDefinition",
    "SequenceDefinition",
    "TableSet",
    "WMO_TABLES_DIR",
    "decode_values",
    "decode_values_with_definitions",
    "decode_values_with_tables",
    "default_tables",
    "expand_descriptors",
    "parse_all_bytes",
    "parse_all_file",
    "parse_bytes",
    "parse_file",
]

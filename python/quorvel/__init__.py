"""quorvel: fast, exact decoding of WMO BUFR messages.

The native module ``_quorvel`` does the work; this package adds the command
line, the default tables and conveniences around it.
"""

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

from quorvel import recipes
from quorvel.batched import iter_batches
from quorvel.bundled import WMO_TABLES_DIR, default_tables
from quorvel.columns import DecodeError, DecodeWarning, TablesWarning
from quorvel.long_table import read_values, read_values_arrow
from quorvel.sources import Message, iter_messages
from quorvel.wide_table import read_bufr
from quorvel.templates import Template, TemplateError, template
from quorvel.wide_writing import EncodeError, EncodeWarning, Problem
from quorvel.to_bufr import write_bufr
from quorvel.writing import read_messages

try:
    __version__ = version("quorvel")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

def release_memory() -> int:
    """Gives the memory the decoder keeps for later calls back to the system now,
    rather than when it has been idle for a few seconds; returns how many octets."""
    from quorvel import _engine

    return _engine.release_memory()


__all__ = [
    "BufrMessage",
    "DecodeError",
    "DecodeWarning",
    "EncodeError",
    "EncodeWarning",
    "Problem",
    "Template",
    "TemplateError",
    "template",
    "Message",
    "iter_batches",
    "TablesWarning",
    "iter_messages",
    "read_bufr",
    "read_messages",
    "read_values",
    "read_values_arrow",
    "recipes",
    "release_memory",
    "write_bufr",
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

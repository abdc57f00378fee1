"""quorvel: fast, exact decoding of WMO BUFR edition 4 messages.

The native module ``_quorvel`` does the work; this package adds the command
line and conveniences around it.
"""

from importlib.metadata import PackageNotFoundError, version

import _quorvel
from _quorvel import (
    BufrMessage,
    Descriptor,
    parse_all_bytes,
    parse_all_file,
    parse_bytes,
    parse_file,
)

try:
    __version__ = version("quorvel")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = [
    "BufrMessage",
    "Descriptor",
    "parse_all_bytes",
    "parse_all_file",
    "parse_bytes",
    "parse_file",
]

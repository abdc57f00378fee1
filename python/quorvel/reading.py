"""The data API under its former home: each name now lives in the module of its step
(:mod:`quorvel.sources`, :mod:`quorvel.columns`, :mod:`quorvel.long_table`,
:mod:`quorvel.wide_table`); imported from here, they are the same objects."""

from quorvel.columns import Columns, DecodeError, DecodeWarning, MessageTable, Tables, TablesWarning
from quorvel.long_table import long_frame, read_values, read_values_arrow
from quorvel.sources import FilePart, Message, Source, files_of, iter_messages
from quorvel.wide_table import HEADER_COLUMNS, read_bufr, wide_frame

__all__ = ["Columns", "DecodeError", "DecodeWarning", "FilePart", "HEADER_COLUMNS", "Message", "MessageTable",
           "Source", "Tables", "TablesWarning", "files_of", "iter_messages", "long_frame", "read_bufr", "read_values",
           "read_values_arrow", "wide_frame"]

"""Writing BUFR from the long table: the table of messages (:func:`read_messages`)
beside the long table of values (:func:`quorvel.read_values`), and
:func:`write_long_table`, which writes the messages of a long table back with their
header rows (:func:`quorvel.write_bufr` is the public road to it).

Read a file into both tables, change them (correct a value, set one missing, drop
subsets or messages) and write them back::

    values = quorvel.read_values("synop.bufr")
    messages = quorvel.read_messages("synop.bufr")
    values.loc[values["key"] == "pressure", "value"] += 10.0
    quorvel.write_bufr(values, messages, "corrected.bufr")

The engine writes every message through the same descriptor walk that reads it.
"""

from __future__ import annotations

import errno
import io
import os
import tempfile
from collections.abc import Mapping
from typing import IO, TYPE_CHECKING, Any, Union

import numpy as np

from quorvel import _engine, bundled
from quorvel.columns import Tables
from quorvel.extras import require
from quorvel.sources import NO_MESSAGE, FileProblem, Source, file_parts

if TYPE_CHECKING:
    import pandas

#: The header fields of a message row, as the engine reads and writes them.
HEADER_FIELDS = ("edition", "master_table", "centre", "subcentre", "update_sequence_number", "data_category",
                 "international_data_subcategory", "local_data_subcategory", "master_version", "local_version",
                 "year", "month", "day", "hour", "minute", "second", "subsets", "compressed", "observed")
#: The columns of the table of messages, in order.
MESSAGE_COLUMNS = ("file", "message", "offset") + HEADER_FIELDS + ("descriptors", "section1_local", "section2",
                                                                   "new_references")
#: The columns writing reads: of a long table (``position`` and ``missing`` too when it has
#: them) and of the table of messages (the subsets are counted from the values).
WRITTEN_VALUE_COLUMNS = ("file", "message", "subset", "descriptor", "value", "text")
WRITTEN_MESSAGE_COLUMNS = (("file", "message") + tuple(name for name in HEADER_FIELDS if name != "subsets")
                           + ("descriptors", "section1_local", "section2"))

Target = Union[str, "os.PathLike[str]", IO[bytes], None]


def read_messages(source: Source, *, tables: Tables | None = None,
                  definitions: str | os.PathLike | None = None) -> "pandas.DataFrame":
    """Every message of a source as one row: ``file``, ``message`` (1, 2, ... within its
    file, numbered as :func:`quorvel.read_values` numbers them) and ``offset``; the header
    fields ``edition``, ``master_table``, ``centre``, ``subcentre``,
    ``update_sequence_number``, ``data_category``, ``international_data_subcategory``,
    ``local_data_subcategory``, ``master_version``, ``local_version``, ``year`` ...
    ``second``, ``subsets``, ``compressed``, ``observed``; ``descriptors`` (a tuple of
    the unexpanded descriptors of section 3), ``section1_local`` (the octets of section
    1 after its fixed fields) and ``section2`` (the octets of section 2 after its
    four-octet header, or None when there is none); ``new_references``, the 2 03 YYY
    new reference values the data defines (they are not values of the long table), as
    ``(subset, descriptor, value)`` tuples in the order the data gives them: ``subset``
    numbered as :func:`quorvel.read_values` numbers them, or 0 in compressed data, where
    one value serves every subset; () when the message defines none. Change a value to
    write the message with another reference. ``tables`` and ``definitions`` choose the
    tables that read them, as :func:`quorvel.read_values` does.

    ``year`` is the year as section 1 holds it, so that it is written back unchanged:
    an edition-4 message whose year field holds a year of century (15) gives 15, where
    :func:`quorvel.read_bufr` dates it 2015; editions 2 and 3 hold only a year of
    century and give 2000 + it.

    Markers whose frame or header cannot be read are left out: they have no values either.
    """
    pd = require("pandas", "pandas")
    rows: list[dict[str, Any]] = []
    for part in file_parts(source):
        if isinstance(part, FileProblem):  # as iter_messages: a file without messages gives no rows
            if part.kind != NO_MESSAGE:
                raise OSError(part.text)
            continue
        view = memoryview(part.data)
        found, data = [], []
        for i, (offset, length, _edition, error) in enumerate(_engine.scan(part.data)):
            if error:
                continue
            try:
                parts = _engine.message_parts(view[offset : offset + length])
            except ValueError:
                continue
            parts["descriptors"] = tuple(parts["descriptors"])
            found.append({"file": part.name, "message": part.first_message + i, "offset": part.offset + offset,
                          **parts})
            data.append(view[offset : offset + length])
        for row, references in zip(found, _engine.new_references(data, **_table_choice(tables, definitions))):
            row["new_references"] = references
        rows.extend(found)
    frame = pd.DataFrame(rows, columns=list(MESSAGE_COLUMNS))
    for name in ("message", "offset") + HEADER_FIELDS:
        frame[name] = frame[name].astype(bool if name in ("compressed", "observed") else np.int64)
    return frame


def write_long_table(values: "pandas.DataFrame", messages: "pandas.DataFrame", *, compress: bool | None = None,
                     tables: Tables | None = None, definitions: str | os.PathLike | None = None) -> bytes:
    """The messages of a long table with their rows of `messages`, as
    :func:`quorvel.write_bufr` writes them (see there)."""
    require("pandas", "pandas")
    written = _engine.write(*_write_arguments(values, messages, compress), **_table_choice(tables, definitions))
    return b"".join(written)


def _write_arguments(values: "pandas.DataFrame", messages: "pandas.DataFrame",
                     compress: bool | None) -> tuple[dict[str, Any], dict[str, Any]]:
    """The engine's write arguments: the columns of `messages` and of `values` as they
    are stored (categorical columns as their codes), each taken once. The engine groups
    the rows by message, subset and position; a long table has rows by the million, and
    a write of a few messages is over in less time than pandas takes to sort them."""
    *numbered, files, descriptors, section1_local, section2, new_references = _stored_columns(
        messages, _MESSAGE_COLUMNS_READ, optional=("new_references",))
    # The engine counts each message's subsets from the rows, not from its subsets field.
    message_columns = dict(zip(_NUMBERED_FIELDS, _numbers_of(numbered)))
    if compress is not None:
        message_columns["compressed"] = np.full(len(messages), bool(compress))
    message_columns.update(file=[str(name) for name in files], descriptors=_objects(descriptors),
                           section1_local=_objects(section1_local), section2=_objects(section2),
                           new_references=None if new_references is None else _objects(new_references))
    file, text, *numbers = _stored_columns(values, _VALUE_COLUMNS_READ, optional=("position", "missing"))
    message, subset, position, descriptor, value, missing = _numbers_of(numbers)
    file_codes, file_names = _codes(file)
    text_codes, texts = _codes(text)
    rows = {"file": file_codes, "file_names": file_names, "message": message, "subset": subset,
            "position": position, "descriptor": descriptor,
            "value": value if value.dtype == np.float64 else value.astype(np.float64),
            "missing": missing, "text": text_codes, "texts": texts}
    return message_columns, rows


#: The message columns the engine reads as integers (``subsets`` it counts from the rows).
_NUMBERED_FIELDS = tuple(name for name in HEADER_FIELDS + ("message",) if name != "subsets")
#: What writing takes of each table, in this order.
_MESSAGE_COLUMNS_READ = _NUMBERED_FIELDS + ("file", "descriptors", "section1_local", "section2", "new_references")
_VALUE_COLUMNS_READ = ("file", "text", "message", "subset", "position", "descriptor", "value", "missing")


def engine_arguments_of_headers(headers: dict[str, Any], counts: np.ndarray, subset_starts: np.ndarray,
                                descriptor: np.ndarray, value: np.ndarray, missing: np.ndarray,
                                text_codes: np.ndarray, texts: list[str]) -> tuple[dict[str, Any], dict[str, Any]]:
    """The engine's write arguments for messages made, not read: the messages' headers as
    columns, one entry per message (the header fields but ``subsets`` as int64 arrays;
    ``descriptors``, ``section1_local`` and ``section2`` as lists), with `counts` subsets
    each, and value rows subset by subset, each subset's first row in `subset_starts`.
    The rows are in writing order already, so the engine is given where the subsets
    start and how many each message has, not a message and subset number per value.
    Messages are named in errors by their place ("message 3")."""
    count = len(counts)
    messages = {name: headers[name] for name in HEADER_FIELDS + ("descriptors", "section1_local", "section2")
                if name != "subsets"}
    messages.update(file=[""] * count, message=np.arange(1, count + 1, dtype=np.int64), new_references=None,
                    subsets=np.asarray(counts, dtype=np.int64))
    return messages, {"subset_starts": np.asarray(subset_starts, dtype=np.int64), "descriptor": descriptor,
                      "value": value, "missing": missing, "text": text_codes, "texts": texts}


def _stored_columns(frame: "pandas.DataFrame", names: tuple[str, ...], optional: tuple[str, ...] = ()) -> list[Any]:
    """Columns as they are stored: numpy arrays, or pandas' own arrays for categorical
    or string columns; None for a name of `optional` the frame lacks (KeyError for
    any other). A Series costs tens of microseconds to make, a write takes thirty
    columns, and the values of a message are written in about that time."""
    places, by_place = _places(frame.columns, names)
    for name, place in zip(names, places):
        if place is None and name not in optional:
            raise KeyError(name)
    get_column_array = getattr(frame, "_get_column_array", None)
    if get_column_array is not None and by_place:
        return [None if place is None else get_column_array(place) for place in places]
    return [None if place is None else frame[name].array for name, place in zip(names, places)]


#: Where names are among a frame's columns, by the columns (a pandas Index, which never
#: changes) and the names asked for: a table written call after call is looked up once,
#: not thirty times a call (a lookup costs about a microsecond). The Index is kept with
#: its places, so that its id is not another's while it is here; a few are kept.
_PLACES: dict[tuple[int, tuple[str, ...]], tuple[Any, list[Any], bool]] = {}
_PLACES_KEPT = 16


def _places(columns: "pandas.Index", names: tuple[str, ...]) -> tuple[list[Any], bool]:
    """The place of each name among `columns` (as Index.get_loc gives it), None where it
    is not; and whether each found is one place (no name repeated among the columns)."""
    kept = _PLACES.get((id(columns), names))
    if kept is not None and kept[0] is columns:
        return kept[1], kept[2]
    places = [columns.get_loc(name) if name in columns else None for name in names]
    by_place = all(place is None or isinstance(place, int) for place in places)
    if len(_PLACES) >= _PLACES_KEPT:
        _PLACES.clear()
    _PLACES[(id(columns), names)] = (columns, places, by_place)
    return places, by_place


def _numbers_of(arrays: list[Any]) -> list[np.ndarray | None]:
    """Stored columns of numbers (None for a column the table lacks) as numpy buffers,
    as :func:`_numbers` gives each; a contiguous numpy array as it is, without a call."""
    return [array if array is None or (type(array) is np.ndarray and array.flags.c_contiguous) else _numbers(array)
            for array in arrays]


def _numbers(array: Any) -> np.ndarray:
    """A stored column of numbers as one numpy buffer: other pandas arrays (nullable
    numbers) as numpy, and a column of a sliced frame, which may be a strided view,
    copied whole. A contiguous numpy array is given back as it is."""
    if not isinstance(array, np.ndarray):
        array = array.to_numpy()
    return array if array.flags.c_contiguous else np.ascontiguousarray(array)


def _objects(array: Any) -> list[Any]:
    """A stored column of objects as a list. A numpy array gives its items by tolist():
    listed one by one, as the engine would list any other sequence, each of its items
    ends in an IndexError raised and formatted."""
    return array.tolist() if isinstance(array, np.ndarray) and array.dtype == object else list(array)


def _codes(array: Any) -> tuple[np.ndarray, list[str]]:
    """A stored column as integer codes (-1 for none) and the texts they stand for."""
    import pandas as pd

    codes = getattr(array, "codes", None)   # a categorical's (made anew on each look)
    if codes is None:
        codes, uniques = pd.factorize(array)
        return codes, [str(u) for u in uniques]
    texts = array.categories.tolist()
    if not all(type(text) is str for text in texts):  # categories of other things are written as their str
        texts = [str(text) for text in texts]
    return _numbers(codes), texts


def _table_choice(tables: Tables | None, definitions: str | os.PathLike | None) -> dict[str, Any]:
    if tables is not None:
        return {"tables": dict(tables) if isinstance(tables, Mapping) else tables}
    if definitions is not None:
        return {"definitions": os.fspath(definitions)}
    return dict(bundled.engine_choice())


def put(data: bytes, target: Target) -> bytes | None:
    """`data` to `target`: None gives it back; a path is written whole or not at all (a file
    beside it, renamed when complete); an open binary file is written to."""
    if target is None:
        return data
    if isinstance(target, io.TextIOBase):
        raise TypeError("cannot write BUFR to a text stream: open it in binary mode ('wb')")
    if hasattr(target, "write"):
        target.write(data)  # type: ignore[union-attr]
        return None
    path = os.fspath(target)  # type: ignore[arg-type]
    if os.path.isdir(path):   # else the file beside it would be made in the folder above, and fail there
        raise IsADirectoryError(errno.EISDIR, "a folder: name the file to write", path)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):   # else the error names the file beside it, which the user never asked for
        raise FileNotFoundError(errno.ENOENT, "no folder to write the file in", path)
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.chmod(temporary, _new_file_mode())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    return None


def _new_file_mode() -> int:
    """The mode a file opened for writing gets (mkstemp makes its file private)."""
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask

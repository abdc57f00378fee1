"""Writing BUFR: the table of messages (:func:`read_messages`) beside the long table
of values (:func:`quorvel.read_values`), and :func:`write_bufr`, which writes the
messages of a long table back with their header rows.

Read a file into both tables, change them (correct a value, set one missing, drop
subsets or messages) and write them back::

    values = quorvel.read_values("synop.bufr")
    messages = quorvel.read_messages("synop.bufr")
    values.loc[values["key"] == "pressure", "value"] += 10.0
    quorvel.write_bufr(values, messages, "corrected.bufr")

The engine writes every message through the same descriptor walk that reads it.
"""

from __future__ import annotations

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
MESSAGE_COLUMNS = ("file", "message", "offset") + HEADER_FIELDS + ("descriptors", "section1_local", "section2")

Target = Union[str, "os.PathLike[str]", IO[bytes], None]


def read_messages(source: Source) -> "pandas.DataFrame":
    """Every message of a source as one row: ``file``, ``message`` (1, 2, ... within its
    file, numbered as :func:`quorvel.read_values` numbers them) and ``offset``; the header
    fields ``edition``, ``master_table``, ``centre``, ``subcentre``,
    ``update_sequence_number``, ``data_category``, ``international_data_subcategory``,
    ``local_data_subcategory``, ``master_version``, ``local_version``, ``year`` ...
    ``second``, ``subsets``, ``compressed``, ``observed``; ``descriptors`` (a tuple of
    the unexpanded descriptors of section 3), ``section1_local`` (the octets of section
    1 after its fixed fields) and ``section2`` (the octets of section 2 after its
    four-octet header, or None when there is none).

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
        for i, (offset, length, _edition, error) in enumerate(_engine.scan(part.data)):
            if error:
                continue
            try:
                parts = _engine.message_parts(view[offset : offset + length])
            except ValueError:
                continue
            parts["descriptors"] = tuple(parts["descriptors"])
            rows.append({"file": part.name, "message": part.first_message + i, "offset": part.offset + offset,
                         **parts})
    frame = pd.DataFrame(rows, columns=list(MESSAGE_COLUMNS))
    for name in ("message", "offset") + HEADER_FIELDS:
        frame[name] = frame[name].astype(bool if name in ("compressed", "observed") else np.int64)
    return frame


def write_bufr(values: "pandas.DataFrame", messages: "pandas.DataFrame | Target" = None, target: Target = None, *,
               compress: bool | None = None, tables: Tables | None = None,
               definitions: str | os.PathLike | None = None, template: Any = None,
               subsets_per_message: int | None = None, errors: str = "raise", check: bool = True,
               **header: Any) -> bytes | None:
    """Writes the messages of a long table (as :func:`quorvel.read_values` gives it)
    with their rows of `messages` (as :func:`read_messages` gives them); or, with
    ``template=``, a wide table (below).

    **A wide table**: ``write_bufr(frame, target=None, template=quorvel.template(307080))``
    writes one report (subset) per row of `frame`, its columns named as
    :func:`quorvel.read_bufr` names them (``#N#key``; other columns than read_bufr's
    header columns must be the template's). A delayed replication is written as many
    times as the row fills its factor column (``#N#delayedDescriptorReplicationFactor``)
    or, without one, as many times as the row fills cells of its repetitions; empty
    cells are written missing. Values are in the units of the template's tables.
    Header fields come from keyword arguments (``centre=``, ``subcentre=``,
    ``data_category=``, ``international_data_subcategory=``,
    ``local_data_subcategory=``, ``master_table=``, ``local_version=``,
    ``update_sequence_number=``, ``observed=``, ``edition=`` (4 by default),
    ``typical_datetime=``), else from the frame's columns of those names, else from
    the reports' date columns (the typical time: the earliest report's);
    ``master_version`` is the template's tables version. ``subsets_per_message``:
    reports per message (default: the frame's ``message`` column, else one).
    ``compress``: compressed messages (a new message where the reports' shape
    changes). Every value is checked first: ``errors="raise"`` raises
    :class:`quorvel.EncodeError` listing every value that cannot be written, with
    nothing written; ``errors="missing"`` writes those values missing and warns
    (:class:`quorvel.EncodeWarning`). ``check`` (default True) decodes every written
    message and compares it with the frame.

    Each row of `messages` that has values is written, in the order of `messages`:
    its values are the rows of `values` with its ``file`` and ``message``, subset by
    subset (``subset``) in the order of ``position``. A value is written from
    ``value`` (NaN, or ``missing``, writes the missing value) or, for texts, from
    ``text`` (None writes a missing text); delayed replication factors and
    data-present indicators are written as the values give them, so rows dropped
    from a replicated group need their factor changed with them. The number of
    subsets is the number the values have.

    ``target``: None gives the messages as bytes; a path is written whole or not
    at all (a file beside it, renamed when complete); an open binary file is
    written to once every message is written. ``compress``: None keeps each
    message's own ``compressed``; True or False sets it for every message.
    ``tables`` and ``definitions`` choose tables as :func:`quorvel.read_values`
    does (default: the bundled tables of each message's version).

    A value the messages cannot hold raises ValueError naming the message,
    subset, position, descriptor, value and what would fit; nothing is written then.
    """
    require("pandas", "pandas")
    if template is not None:
        from quorvel.wide_writing import write_wide

        if messages is not None and target is None:   # write_bufr(frame, "out.bufr", template=...)
            messages, target = None, messages
        if messages is not None or tables is not None or definitions is not None:
            raise TypeError("with a template, write_bufr takes no messages, tables or definitions "
                            "(the template's tables are used)")
        data = write_wide(values, template, compress=compress, subsets_per_message=subsets_per_message,
                          errors=errors, check=check, header=header)
        return put(data, target)
    if header or subsets_per_message is not None or errors != "raise" or not check:
        raise TypeError("header fields, subsets_per_message, errors and check are for writing a wide table "
                        "(template=)")
    if messages is None:
        raise TypeError("write_bufr needs the table of messages (read_messages) with a long table, "
                        "or template= with a wide table")
    written = _engine.write(*_write_arguments(values, messages, compress), **_table_choice(tables, definitions))
    return put(b"".join(written), target)


def _write_arguments(values: "pandas.DataFrame", messages: "pandas.DataFrame", compress: bool | None) -> tuple:
    import pandas as pd

    message_of_row = _message_of_rows(values, messages)
    subset_key = (message_of_row.astype(np.int64) << 32) | values["subset"].to_numpy(np.int64)
    position = values["position"].to_numpy() if "position" in values else np.arange(len(values))
    order = _rows_in_order(subset_key, position)
    if order is not None:
        subset_key = subset_key[order]
    first_rows = np.flatnonzero(np.r_[True, subset_key[1:] != subset_key[:-1]]) if len(subset_key) else \
        np.zeros(0, dtype=np.int64)
    subset_counts = np.bincount((subset_key[first_rows] >> 32).astype(np.int64), minlength=len(messages))
    written = np.flatnonzero(subset_counts > 0)

    def column(name: str, dtype: Any) -> np.ndarray:
        array = values[name].to_numpy(dtype)
        return np.ascontiguousarray(array if order is None else array[order])

    text = values["text"]
    text = text if isinstance(text.dtype, pd.CategoricalDtype) else text.astype("category")
    codes = text.cat.codes.to_numpy(np.int32)
    # The header rows as lists first: a row of a DataFrame at a time is slow by the thousand.
    headers = messages[list(HEADER_FIELDS)].to_numpy(np.int64)[written].tolist()
    carried = {name: messages[name].to_numpy()[written].tolist()
               for name in ("descriptors", "section1_local", "section2", "file", "message")}
    records = []
    for k in range(len(written)):
        record = dict(zip(HEADER_FIELDS, headers[k]))
        if compress is not None:
            record["compressed"] = int(bool(compress))
        record.update(descriptors=[int(d) for d in carried["descriptors"][k]],
                      section1_local=carried["section1_local"][k], section2=carried["section2"][k],
                      label=f"{carried['file'][k]} message {carried['message'][k]}")
        records.append(record)
    missing = values["missing"].to_numpy(bool) if "missing" in values else np.zeros(len(values), dtype=bool)
    return (records, np.ascontiguousarray(subset_counts[written], dtype=np.int64),
            np.ascontiguousarray(first_rows, dtype=np.int64), column("descriptor", np.int64),
            column("value", np.float64), np.ascontiguousarray(missing if order is None else missing[order]),
            np.ascontiguousarray(codes if order is None else codes[order]),
            [str(t) for t in text.cat.categories])


def _message_of_rows(values: "pandas.DataFrame", messages: "pandas.DataFrame") -> np.ndarray:
    """Per row of `values`, the position in `messages` of the row with its file and message;
    worked out on integer codes, since a long table has rows by the million."""
    import pandas as pd

    # The messages are few beside the rows: their keys are made in Python.
    number: dict[str, int] = {}
    file_codes = np.array([number.setdefault(str(name), len(number)) for name in messages["file"].tolist()],
                          dtype=np.int64)
    message_keys = (file_codes << 32) | messages["message"].to_numpy(np.int64)
    order = np.argsort(message_keys, kind="stable")
    sorted_keys = message_keys[order]
    if len(sorted_keys) > 1 and (sorted_keys[1:] == sorted_keys[:-1]).any():
        raise ValueError("messages must name each file and message once")
    row_files = values["file"]
    if isinstance(row_files.dtype, pd.CategoricalDtype):
        codes, names = row_files.cat.codes.to_numpy(), row_files.cat.categories
    else:
        codes, names = pd.factorize(row_files.astype(str))
    known = np.array([number.get(str(name), -1) for name in names] + [-1], dtype=np.int64)
    row_numbers = values["message"].to_numpy(np.int64)
    # Rows come message by message: each run of one file and message is looked up once.
    starts = np.flatnonzero(np.r_[True, (codes[1:] != codes[:-1]) | (row_numbers[1:] != row_numbers[:-1])]) \
        if len(codes) else np.zeros(0, dtype=np.int64)
    run_keys = (known[codes[starts]] << 32) | row_numbers[starts]
    found = np.searchsorted(sorted_keys, run_keys)
    absent = (known[codes[starts]] < 0) | (found >= len(sorted_keys))
    absent[~absent] = sorted_keys[found[~absent]] != run_keys[~absent]
    if np.any(absent):
        row = int(starts[np.flatnonzero(absent)[0]])
        raise ValueError(f"values of {values['file'].iloc[row]} message {values['message'].iloc[row]} "
                         "have no row in messages")
    return np.repeat(order[found], np.diff(np.r_[starts, len(codes)]))


def _rows_in_order(subset_key: np.ndarray, position: np.ndarray) -> np.ndarray | None:
    """The order that puts rows by message and subset (`subset_key`) and position, or None
    when they are in it (as read_values gives them)."""
    if len(subset_key) < 2:
        return None
    rising = subset_key[1:] >= subset_key[:-1]
    if rising.all() and np.all((subset_key[1:] != subset_key[:-1]) | (position[1:] > position[:-1])):
        return None
    return np.lexsort((position, subset_key))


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
    if hasattr(target, "write"):
        target.write(data)  # type: ignore[union-attr]
        return None
    path = os.fspath(target)  # type: ignore[arg-type]
    directory = os.path.dirname(os.path.abspath(path))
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

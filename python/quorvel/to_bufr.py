"""The one road from tables to BUFR: :func:`write_bufr` writes a long table with its
table of messages (:mod:`quorvel.writing`), or a wide table with a template
(:mod:`quorvel.wide_writing`), to bytes, a path or an open file."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from quorvel.columns import Tables
from quorvel.extras import require
from quorvel.wide_writing import write_wide
from quorvel.writing import WRITTEN_MESSAGE_COLUMNS, WRITTEN_VALUE_COLUMNS, Target, put, write_long_table

if TYPE_CHECKING:
    import pandas


def write_bufr(values: "pandas.DataFrame", messages: "pandas.DataFrame | Target" = None, target: Target = None, *,
               compress: bool | None = None, tables: Tables | None = None,
               definitions: str | os.PathLike | None = None, template: Any = None,
               subsets_per_message: int | None = None, errors: str = "raise", check: bool = True,
               **header: Any) -> bytes | None:
    """Writes the messages of a long table (as :func:`quorvel.read_values` gives it)
    with their rows of `messages` (as :func:`quorvel.read_messages` gives them); or, with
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
    subsets is the number the values have. 2 03 YYY new reference values are
    written from the message's ``new_references``, for each subset those of its
    ``subset`` number (or 0, every subset).

    ``target``: None gives the messages as bytes; a path is written whole or not
    at all (a file beside it, renamed when complete); an open binary file is
    written to once every message is written. ``compress``: None keeps each
    message's own ``compressed``; True or False sets it for every message.
    ``tables`` and ``definitions`` choose tables as :func:`quorvel.read_values`
    does (default: the bundled tables of each message's version).

    A value the messages cannot hold raises ValueError naming the message,
    subset, position, descriptor, value and what would fit; nothing is written then.
    """
    pd = require("pandas", "pandas")
    _require_frame(pd, values, "the values" if template is None else "the reports")
    if compress is not None and not isinstance(compress, (bool, np.bool_)):   # "no" would compress
        raise TypeError(f"compress takes True, False or None, not {compress!r}")
    if template is not None:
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
    _require_frame(pd, messages, "the table of messages")
    try:
        data = write_long_table(values, messages, compress=compress, tables=tables, definitions=definitions)
    except KeyError:
        _require_columns(values, WRITTEN_VALUE_COLUMNS, "values (as read_values gives them)")
        _require_columns(messages, WRITTEN_MESSAGE_COLUMNS, "messages (as read_messages gives them)")
        raise
    return put(data, target)


def _require_frame(pd: Any, frame: Any, what: str) -> None:
    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"write_bufr takes {what} as a DataFrame, not {type(frame).__name__}")


def _require_columns(frame: "pandas.DataFrame", names: tuple[str, ...], what: str) -> None:
    absent = [name for name in names if name not in frame.columns]
    if absent:
        raise ValueError(f"the table of {what} has no column {', '.join(map(repr, absent))}") from None

"""The wide table: one row per report (subset), one column per element occurrence
(``#N#key``), after the header columns; :func:`read_bufr`."""

from __future__ import annotations

import datetime
import difflib
import numbers
import os
import re
from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from quorvel import bundled
from quorvel.columns import (ELEMENT, TEXT, Columns, MessageTable, Tables, at_rows, decode, on_side,
                             subset_of_rows, take_messages, texts_of_rows)
from quorvel.context import ConditionedColumn, condition_holds, is_conditioned, parse_conditioned
from quorvel.extras import require
from quorvel.frames import Block, arrow_batch, frame_of_blocks
from quorvel.sources import Source

if TYPE_CHECKING:
    import pandas
    import pyarrow

HEADER_COLUMNS = ("file", "message", "subset", "edition", "centre", "subcentre", "data_category",
                  "international_data_subcategory", "local_data_subcategory", "master_version",
                  "typical_datetime")


def _row_labels(columns: Columns, rows: np.ndarray) -> tuple[list[str], np.ndarray]:
    """The distinct labels of the value rows `rows`, and per row its label's number.

    A value's label is its Table B entry's key, else its descriptor code as six
    digits; each distinct key and code is turned into text once, not once per row."""
    element = at_rows(columns.arrays["element"], rows)
    descriptor = at_rows(columns.arrays["descriptor"], rows)
    keys = [e[1] for e in columns.elements]
    has_key = np.array([bool(k) for k in keys] + [False], dtype=bool)
    keyed = has_key[element]  # element -1 reads the last entry: False
    unkeyed = np.flatnonzero(~keyed)
    codes = np.unique(descriptor[unkeyed])
    texts = np.array([k or "" for k in keys] + [f"{code:06d}" for code in codes.tolist()], dtype=object)
    if len(texts) == 0:
        return [], np.zeros(len(rows), dtype=np.int64)
    names, number = np.unique(texts, return_inverse=True)
    text_of_row = element.astype(np.int64)
    text_of_row[unkeyed] = len(keys) + np.searchsorted(codes, descriptor[unkeyed])
    return names.tolist(), number.reshape(-1)[text_of_row]


def _code_of(label: str) -> int | None:
    """The descriptor code a label written as six (or more) digits stands for, else None."""
    try:
        code = int(label)
    except ValueError:
        return None
    return code if f"{code:06d}" == label else None


def _rows_of_labels(columns: Columns, rows: np.ndarray, names: list[str]) -> np.ndarray:
    """Which of the value rows `rows` have a label that one of `names` stands for (by label or code).

    Worked out per Table B entry, not per row: a value's label is its entry's key,
    else its code."""
    element = at_rows(columns.arrays["element"], rows)
    if len(element) and element.min() < 0:  # a value without a Table B entry: keep every row
        return np.ones(len(rows), dtype=bool)
    asked = {_split_name(name)[1] for name in names}
    codes = [f"{e[0]:06d}" for e in columns.elements]
    labels = [e[1] or code for e, code in zip(columns.elements, codes)]
    kept = {label for label, code in zip(labels, codes) if label in asked or code in asked}
    # Looked up per row in a table of the entries, rather than searched for.
    return np.array([label in kept for label in labels] + [False], dtype=bool)[element]


def _repeated_length(subset: np.ndarray, label: np.ndarray) -> int:
    """The rows of the first subset, when every subset's rows have the labels of the
    first's, in the same order (compressed data; archives of one template with no
    delayed replication): what is worked out for the first subset then holds for
    each. Else 0. `subset` never decreases."""
    n = len(subset)
    if n == 0:
        return 0
    length = int(np.searchsorted(subset, subset[0], side="right"))
    if length == n or n % length:
        return 0
    blocks = subset.reshape(-1, length)
    # Each block of `length` rows is one whole subset, and its labels are the first's.
    if not ((blocks[:, 0] == blocks[:, -1]).all() and (blocks[1:, 0] > blocks[:-1, -1]).all()):
        return 0
    return length if (label.reshape(-1, length) == label[:length]).all() else 0


def _ranks(subset: np.ndarray, label: np.ndarray, labels: int) -> np.ndarray:
    """Per row: 1 + how many rows of the same subset and label came before it.

    `subset` never decreases, so a stable sort by label alone puts each
    (label, subset) group together in row order; a stable sort of 16-bit
    numbers is a radix sort, linear in the rows."""
    n = len(subset)
    repeated = _repeated_length(subset, label)
    if repeated:
        return np.tile(_ranks(subset[:repeated], label[:repeated], labels), n // repeated)
    order = np.argsort(label.astype(np.uint16) if labels <= 1 << 16 else label, kind="stable")
    label, subset = label[order], subset[order]
    first = np.ones(n, dtype=bool)
    first[1:] = (label[1:] != label[:-1]) | (subset[1:] != subset[:-1])
    group_start = np.maximum.accumulate(np.where(first, np.arange(n), 0))
    ranks = np.empty(n, dtype=np.int64)
    ranks[order] = np.arange(n) - group_start + 1
    return ranks


def _split_name(name: str) -> tuple[int | None, str]:
    """"#2#airTemperature" -> (2, "airTemperature"); "airTemperature" -> (None, "airTemperature")."""
    if name.startswith("#"):
        _, rank, label = name.split("#", 2)
        return int(rank), label
    return None, name


NAME_FORMS = "KEY, #N#KEY (N a rank from 1) or a six-digit descriptor code"


def column_names(columns: Iterable[str] | str | None) -> list[str] | None:
    """``columns=`` as a list of names (one name may be given alone), or None for every column."""
    if columns is None:
        return None
    if isinstance(columns, str):
        return [columns]
    if not isinstance(columns, Iterable):
        raise TypeError(f"columns takes a column name or a list of them ({NAME_FORMS}), not {columns!r}")
    return list(columns)


def check_names(argument: str, names: Iterable[Any]) -> None:
    """Names of columns as `argument` (columns= or filters=) takes them, before anything is decoded."""
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{argument} takes column names ({NAME_FORMS}), not {name!r}")
        ranked = re.fullmatch(r"#(\d+)#(.+)", name) if name.startswith("#") else True
        if not ranked or (ranked is not True and int(ranked.group(1)) < 1):
            raise ValueError(f"{argument}: {name!r} is not a column name: write {NAME_FORMS}")


def check_filters(filters: dict | None, argument: str = "filters") -> None:
    """Filter names and conditions before anything is decoded: a range (low, high) must not be reversed."""
    if filters is None:
        return
    if not isinstance(filters, dict):
        raise TypeError(f"{argument} takes a dict of column name to condition, not {type(filters).__name__}")
    check_names(argument, filters)
    for name, condition in filters.items():
        if isinstance(condition, tuple) and len(condition) != 2:
            raise ValueError(f"{argument}: {name}: a range is (low, high), not {condition!r}; "
                             "several values are a list")
        if isinstance(condition, tuple) and condition[0] > condition[1]:
            raise ValueError(f"{argument}: the range {condition!r} of {name} is reversed; give (low, high)")


def check_names_known(argument: str, names: Iterable[str], keys: Iterable[str]) -> None:
    """Names of `argument` that no message's table holds (typos, mostly) would select
    nothing: they raise, with the names closest to each. Known are the bundled tables'
    keys, `keys` (of the entries the messages used), descriptor codes and the header columns."""
    labels = {_split_name(name)[1] for name in names if name not in HEADER_COLUMNS}
    unknown = sorted(label for label in labels if _code_of(label) is None and label not in bundled.element_keys())
    known = set(keys)
    unknown = [label for label in unknown if label not in known]
    if unknown:
        known |= bundled.element_keys() | set(HEADER_COLUMNS)
        said = []
        for label in unknown:
            close = difflib.get_close_matches(label, known, n=3)
            said.append(label + (f" (close: {', '.join(close)})" if close else ""))
        raise ValueError(f"{argument}: no message's table has {'; '.join(said)}")


def element_keys(decoded: Columns) -> set[str]:
    """The keys of the Table B entries the decoded messages used."""
    return {e[1] for e in decoded.elements if e[1]}


def _matches(values: np.ndarray, condition) -> np.ndarray:
    """Which of `values` meet `condition`, once `_as_column_compares` has fitted it to them."""
    if callable(condition):
        return np.array([bool(condition(v)) for v in values], dtype=bool)
    if isinstance(condition, tuple):
        low, high = condition
        compared = values if values.dtype.kind == "M" else values.astype(float)   # cells: None is NaN
        return (compared >= low) & (compared <= high)
    if isinstance(condition, (list, set, frozenset)):
        return np.isin(values, list(condition))
    return values == condition


#: What a column's values are, by numpy's kind of its array (cells of elements are objects:
#: an element's column holds texts or numbers, as its table entry says).
COLUMN_HOLDS = {"U": "texts", "O": "texts", "i": "numbers", "u": "numbers", "f": "numbers", "M": "times"}


def _as_column_compares(name: str, condition, holds: str | None):
    """`condition` in the type of the values of column `name` ("texts", "numbers", "times";
    None: left as given). A text is read as a number for a column of numbers (the command
    line gives every condition as text), and as a time (ISO 8601) for a column of times. A
    number for a column of texts, a text that is no number for a column of numbers, or a
    range over texts would select nothing without a word: each raises instead."""
    if callable(condition) or holds is None:
        return condition
    if isinstance(condition, tuple):
        if holds == "texts":
            raise ValueError(f"filters: {name} holds texts; a range {condition!r} compares numbers or times")
        return tuple(_as_column_value(name, v, holds) for v in condition)
    if isinstance(condition, (list, set, frozenset)):
        return [_as_column_value(name, v, holds) for v in condition]
    return _as_column_value(name, condition, holds)


def _as_column_value(name: str, value, holds: str):
    if holds == "texts":
        if isinstance(value, numbers.Number):
            raise ValueError(f"filters: {name} holds texts; give {str(value)!r} as a text, not the number {value!r}")
        return value
    if holds == "times":
        if getattr(value, "tzinfo", None) is not None:   # the typical time is UTC, held without a zone
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        try:   # ISO 8601 texts, datetime and pandas.Timestamp, numpy's datetime64; a number is none
            if isinstance(value, numbers.Number):
                raise TypeError
            return np.datetime64(value, "us")
        except (ValueError, TypeError):
            raise ValueError(f"filters: {name} holds times; {value!r} is not one (give a datetime or "
                             "'YYYY-MM-DDTHH:MM')") from None
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            raise ValueError(f"filters: {name} holds numbers; {value!r} is not a number") from None
    return value


def _subset_headers(columns: Columns) -> dict[str, np.ndarray]:
    messages = columns.messages
    if not len(messages):
        return {name: np.array([]) for name in HEADER_COLUMNS}
    fields = ("edition", "centre", "subcentre", "data_category", "international_data_subcategory",
              "local_data_subcategory", "master_version")
    date_fields = ("year", "month", "day", "hour", "minute", "second")

    def field(name: str) -> np.ndarray:  # a view of one field of every message
        return messages.headers[:, messages.header_fields.index(name)]

    which = columns.subset_message
    headers = {"file": messages.file()[which], "message": messages.message[which], "subset": columns.subset_number}
    for name in fields:
        headers[name] = field(name)[which]
    # A message without a header (it failed early) has 0 for every field and 1 for the date's.
    date = np.stack([np.where(messages.has_header, field(name), 1) for name in date_fields], axis=1)
    # Messages share few distinct dates: each is converted once.
    date_keys = date @ np.array([10**10, 10**8, 10**6, 10**4, 10**2, 1], dtype=np.int64)
    _, first_of_date, date_of_message = np.unique(date_keys, return_index=True, return_inverse=True)
    stamps = typical_datetimes(date[first_of_date])
    headers["typical_datetime"] = stamps[date_of_message.reshape(-1)[which]]
    return headers


def typical_datetimes(dates: np.ndarray) -> np.ndarray:
    """Per row of (year, month, day, hour, minute, second): its time as datetime64[us],
    NaT where year, month and day are no date. Hours, minutes and seconds are added
    as they are (hour 24 is the next day's 0 h), as pandas.to_datetime assembles
    them; worked out here in numpy, which costs a hundredth of pandas' assembling
    of a frame of fields."""
    year, month, day, hour, minute, second = (dates[:, i].astype(np.int64) for i in range(6))
    # The engine gives the year in full, whatever the edition wrote.
    first_of_month = (year - 1970).astype("datetime64[Y]").astype("datetime64[M]") + np.clip(month - 1, 0, 11)
    days_in_month = ((first_of_month + 1).astype("datetime64[D]") - first_of_month.astype("datetime64[D]")).astype(np.int64)
    is_date = (month >= 1) & (month <= 12) & (day >= 1) & (day <= days_in_month)
    seconds = hour * 3600 + minute * 60 + second
    stamps = (first_of_month.astype("datetime64[D]") + (day - 1)).astype("datetime64[us]") + (
        seconds * 1_000_000).astype("timedelta64[us]")
    stamps[~is_date] = np.datetime64("NaT")
    return stamps


def _cells(decoded: Columns, rows: np.ndarray) -> np.ndarray:
    """Per value row of `rows`, its cell as an object: the text of a text, else the number; None when missing."""
    a = decoded.arrays
    is_text = a["kind"][rows] == TEXT
    cells = np.empty(len(rows), dtype=object)
    cells[is_text] = texts_of_rows(decoded, rows[is_text])
    cells[~is_text] = a["value"][rows[~is_text]]
    cells[a["missing"][rows]] = None
    return cells


def read_bufr(source: Source, columns: Iterable[str] | str | None = None, filters: dict | None = None, *,
              tables: Tables | None = None, definitions: str | os.PathLike | None = None,
              errors: str = "raise", threads: int | None = None,
              by: str | None = None) -> "pandas.DataFrame | dict[str, pandas.DataFrame]":
    """One row per report (subset), one column per element occurrence.

    Element columns are named ``#N#key``: N counts the element's occurrences in
    its subset from 1, and the key is the table's abbreviation, or the
    descriptor code (``#2#012101``) where the table has none. Header columns:
    ``file``, ``message``, ``subset``, ``edition``, ``centre``, ``subcentre``,
    ``data_category``, the two data sub-categories, ``master_version`` and
    ``typical_datetime``.

    ``columns``: names to keep (besides the header): ranked (``#2#airTemperature``),
    plain (``airTemperature``: every rank present) or descriptor codes
    (``012101``, ``#2#012101``). ``filters``: {column: value, list of values,
    (low, high) range or callable}; a report is kept when every filter holds
    (for a plain name, when any rank satisfies it). A value compares as its column
    holds: a text is read as a number for a column of numbers, and as a time for
    ``typical_datetime`` (as are datetime and Timestamp values, taken to UTC); a number
    or a range for a column of texts raises ValueError. Other arguments as in
    :func:`read_values`.

    A column name may carry conditions on the qualifiers in force at the value:
    ``LABEL[QUALIFIER=NUMBER]``, several conditions separated by commas, such as
    ``airTemperature[heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform=2]`` or
    ``totalPrecipitationOrTotalWaterEquivalent[timePeriod=-6]``. LABEL is a key or
    six-digit code; QUALIFIER the key or code of a qualifier :func:`read_values`
    ``(context=True)`` lists (0 07 032/033, 0 04 023-026 and 0 04 086, 0 07 004,
    0 07 002/007/009/010, 0 08 001/002/021/023/042); NUMBER its value in its own
    unit (``timePeriod=-6`` is -6 h from 0 04 024, -6 min from 0 04 025), for a pair of
    time periods the start. Each gives one float64 column, after the header columns:
    per report, the first value of LABEL whose qualifiers meet every condition
    (NaN where none does).

    ``by="template"``: a dict of kind name -> DataFrame instead, one table per kind
    of report (the data category its messages declare, see :func:`kind_name`), in
    order of name; each frame's ``attrs["errors"]`` lists every bad message of the read.
    """
    require("pandas", "pandas")
    if by not in BY:
        raise ValueError(f"by must be one of {', '.join(map(repr, BY))}, not {by!r}")
    asked = WideRequest.of(columns, filters)
    decoded = decode(source, tables, definitions, errors, threads, **asked.decode_options())
    asked.check_known(decoded)
    if by is None:
        return asked.frame(decoded)
    frames = {}
    for kind, part in split_by_kind(decoded):
        frames[kind] = asked.frame(part)
        frames[kind].attrs["errors"] = decoded.errors
    return frames


@dataclass
class WideRequest:
    """What a wide table is asked for: its `columns=` (plain and ranked names, and
    conditioned ones) and `filters=`, checked before anything is decoded."""

    wanted: list[str] | None                # names of element columns, None for all
    conditioned: list[ConditionedColumn]    # columns of values whose qualifiers meet conditions
    filters: dict | None

    @classmethod
    def of(cls, columns: Iterable[str] | str | None, filters: dict | None) -> "WideRequest":
        wanted = column_names(columns)
        conditioned = [parse_conditioned(name, bundled.codes_of_keys()) for name in wanted or []
                       if is_conditioned(name)]
        if wanted is not None:
            wanted = [name for name in wanted if not is_conditioned(name)]
        check_names("columns", wanted or [])
        check_names("columns", [column.label for column in conditioned])
        check_filters(filters)
        return cls(wanted, conditioned, filters)

    def decode_options(self) -> dict[str, Any]:
        """The keywords of `decode` that keep what this table needs."""
        # Which qualifier is in force depends on every value before it (two time periods
        # pair only when nothing comes between them, a marker operator ends them all):
        # conditions need every value read.
        labels = None if self.conditioned else labels_asked(self.wanted, self.filters)
        return {"labels": labels, "long_table": False, "table_b_only": not self.conditioned,
                "context": bool(self.conditioned)}

    def check_known(self, decoded: Columns) -> None:
        """Names that no table of the decoded messages (nor the bundled tables) holds raise."""
        check_names_known("columns", [*(self.wanted or []), *(c.label for c in self.conditioned)],
                          element_keys(decoded))
        check_names_known("filters", self.filters or {}, element_keys(decoded))

    def frame(self, decoded: Columns) -> "pandas.DataFrame":
        return wide_frame(decoded, self.wanted, self.filters, self.conditioned)

    def arrow(self, decoded: Columns) -> "pyarrow.Table":
        return wide_arrow(decoded, self.wanted, self.filters, self.conditioned)


def conditioned_values(decoded: Columns, conditioned: list[ConditionedColumn]) -> dict[str, np.ndarray]:
    """Per conditioned column, per subset: the first value of its label whose
    qualifiers in force meet its conditions (NaN where none does)."""
    a = decoded.arrays
    values: dict[str, np.ndarray] = {}
    if not conditioned:
        return values
    numbers = np.flatnonzero(a["kind"] == ELEMENT)
    for column in conditioned:
        if column.label.startswith("#"):
            raise ValueError(f"columns: {column.name!r}: a conditioned column takes a key or code, not a rank")
        rows = numbers[_rows_of_labels(decoded, numbers, [column.label])]
        code = _code_of(column.label)
        if code is None:   # by key only: rows of entries without a key are all kept above
            keys = np.array([e[1] == column.label for e in decoded.elements] + [False], dtype=bool)
            rows = rows[keys[a["element"][rows]]]
        else:
            rows = rows[a["descriptor"][rows] == code]
        rows = rows[condition_holds(a, rows, column)]
        out = np.full(len(decoded.subset_starts), np.nan)
        # Assigned last row first, so that each subset keeps its first.
        out[subset_of_rows(decoded, rows)[::-1]] = a["value"][rows[::-1]]
        values[column.name] = out
    return values


BY = (None, "template")

#: BUFR Table A (Common Code Table A): each data category in a word or two, for kind names.
DATA_CATEGORIES = {
    0: "surface-land", 1: "surface-sea", 2: "soundings", 3: "satellite-soundings", 4: "upper-air",
    5: "satellite-upper-air", 6: "radar", 7: "synoptic-features", 8: "constituents", 9: "dispersal",
    10: "radiological", 11: "bufr-tables", 12: "satellite-surface", 13: "forecasts", 14: "warnings",
    20: "status", 21: "radiances", 22: "satellite-radar", 23: "satellite-lidar", 24: "scatterometry",
    25: "altimetry", 26: "spectrometry", 27: "gravity", 28: "precision-orbit", 29: "space-environment",
    30: "calibration", 31: "oceanographic", 101: "image",
}


def kind_name(category: int) -> str:
    """A kind of report: the message's data category (BUFR Table A), as ``CCC-word``
    (``000-surface-land`` for SYNOP, ``002-soundings`` for TEMP and PILOT). Sorting the
    names sorts the kinds by category; each is a plain file name.

    The international data sub-category is left out: centres give the same reports
    different ones (SYNOP as 000, 002 or 007 beside each other in one archive, and
    edition 3 has none), so it would split one kind of report by centre."""
    word = DATA_CATEGORIES.get(category, "experimental" if 240 <= category < 255 else
                               "local" if category == 255 else "other")
    return f"{category:03d}-{word}"


def message_kinds(messages: MessageTable) -> np.ndarray:
    """Per message, its kind's name (object array)."""
    category = messages.header("data_category")
    # Messages share few kinds: each distinct category is named once.
    distinct, which = np.unique(category, return_inverse=True)
    names = np.array([kind_name(int(c)) for c in distinct], dtype=object)
    return names[which.reshape(-1)]


def kinds_of(decoded: Columns) -> list[str]:
    """The kinds of the messages decoded, in order of name. Messages that failed belong
    to no kind (a message that failed early has no header to tell it by)."""
    return sorted(set(message_kinds(decoded.messages)[_decoded(decoded.messages)].tolist()))


def split_by_kind(decoded: Columns) -> list[tuple[str, Columns]]:
    """The decoded messages grouped by kind, in order of kind name: each kind's
    messages in their order."""
    kinds = message_kinds(decoded.messages)
    good = _decoded(decoded.messages)
    return [(kind, take_messages(decoded, np.flatnonzero(good & (kinds == kind)))) for kind in kinds_of(decoded)]


def _decoded(messages: MessageTable) -> np.ndarray:
    return messages.error == None  # noqa: E711 (elementwise)


def labels_asked(wanted: list[str] | None, filters: dict | None) -> list[str] | None:
    """The labels (keys or codes) that the columns and filters name, or None for every label.

    Values of other labels are never wanted by the wide table, so the engine
    need not keep them: ranks count within one label. A code asked for brings
    in every entry sharing its entry's key, which is known only once decoded:
    then every label is kept."""
    if wanted is None:
        return None
    labels = {_split_name(name)[1] for name in [*wanted, *(filters or {})] if name not in HEADER_COLUMNS}
    return None if any(_code_of(label) is not None for label in labels) else sorted(labels)


def wide_frame(decoded: Columns, columns: Iterable[str] | str | None = None,
               filters: dict | None = None, conditioned: list[ConditionedColumn] | None = None) -> "pandas.DataFrame":
    """The wide table of decoded columns, as :func:`read_bufr` gives it; the columns of
    `conditioned` after the header columns."""
    headers, elements = wide_parts(decoded, columns, filters, conditioned)
    names = [*headers, *elements.names]
    blocks: list[Block] = [(values, [i]) for i, values in enumerate(headers.values())]
    first = len(headers)
    # The number columns are one block, the rows of `numbers`; text columns stand alone.
    numeric = [i for i in range(len(elements.names)) if i not in elements.texts]
    numbers = elements.numbers if len(numeric) == len(elements.names) else elements.numbers[numeric]
    blocks.append((numbers, [first + i for i in numeric]))
    blocks += [(values, [first + i]) for i, values in elements.texts.items()]
    frame = frame_of_blocks(names, blocks, elements.numbers.shape[1])
    frame.attrs["errors"] = decoded.errors
    return frame


def wide_arrow(decoded: Columns, columns: Iterable[str] | str | None = None,
               filters: dict | None = None, conditioned: list[ConditionedColumn] | None = None) -> "pyarrow.Table":
    """The wide table of decoded columns as a pyarrow Table, as ``pyarrow.Table.from_pandas``
    makes it of :func:`wide_frame` (NaN and None are nulls), built column by column
    without the frame: a wide table has thousands of columns."""
    import pyarrow as pa

    headers, elements = wide_parts(decoded, columns, filters, conditioned)
    # The number columns go to Arrow in one call, NaN as null; headers and texts one by one.
    numeric = [i for i in range(len(elements.names)) if i not in elements.texts]
    lent = arrow_batch([(elements.names[i], elements.numbers[i], None) for i in numeric], nan_is_null=True,
                       threads=decoded.threads)
    arrays = {name: pa.array(values, from_pandas=True) for name, values in headers.items()}
    arrays.update(zip(lent.schema.names, lent.columns))
    arrays.update((elements.names[i], pa.array(values, from_pandas=True)) for i, values in elements.texts.items())
    names = [*headers, *elements.names]
    return pa.Table.from_arrays([arrays[name] for name in names], names=names)


def wide_parts(decoded: Columns, columns: Iterable[str] | str | None = None,
               filters: dict | None = None, conditioned: list[ConditionedColumn] | None = None,
               ) -> tuple[dict[str, np.ndarray], ElementColumns]:
    """The wide table's header columns (and conditioned columns: one value per subset,
    as headers are), and its element columns."""
    a = decoded.arrays
    headers = {**_subset_headers(decoded), **conditioned_values(decoded, conditioned or [])}
    wanted = column_names(columns)
    if wanted is None and not filters:
        length = _one_layout(decoded)
        if length:
            return headers, _layout_columns(decoded, length)
    # Everything below works on the rows of Table B values only, and with `columns`
    # only on the rows of the labels asked for (ranks count within one label, so
    # dropping other labels' rows changes no rank).
    rows = np.flatnonzero((a["kind"] == ELEMENT) | (a["kind"] == TEXT))
    if wanted is not None:
        asked = [name for name in [*wanted, *(filters or {})] if name not in headers]
        rows = rows[_rows_of_labels(decoded, rows, asked)]
    label_names, label = _row_labels(decoded, rows)
    subset = subset_of_rows(decoded, rows)
    ranks = _ranks(subset, label, len(label_names))

    def named(name: str) -> np.ndarray:
        """Which value rows a column name (ranked or plain; key or descriptor code) stands for."""
        rank, text = _split_name(name)
        hit = np.array([known == text for known in label_names], dtype=bool)[label] if len(label_names) else (
            np.zeros(len(label), dtype=bool))
        code = _code_of(text)
        if code is not None:
            hit |= a["descriptor"][rows] == code
        return hit & (ranks == rank) if rank else hit

    keep_subset = np.ones(len(decoded.subset_starts), dtype=bool)
    for name, condition in (filters or {}).items():
        if name in headers:
            holds = COLUMN_HOLDS.get(headers[name].dtype.kind)
            keep_subset &= _matches(headers[name], _as_column_compares(name, condition, holds))
            continue
        chosen = np.flatnonzero(named(name))
        hit = np.zeros(len(keep_subset), dtype=bool)
        ok = np.zeros(0, dtype=bool)
        if len(chosen):
            holds = "texts" if (a["kind"][rows[chosen]] == TEXT).any() else "numbers"
            ok = _matches(_cells(decoded, rows[chosen]), _as_column_compares(name, condition, holds))
        hit[subset[chosen][ok]] = True
        keep_subset &= hit

    kept = np.flatnonzero(keep_subset)
    kept_headers = {name: values[kept] for name, values in headers.items()}
    if wanted is not None or len(kept) < len(keep_subset):   # else every row is kept as it is
        selected = keep_subset[subset]
        if wanted is not None:
            pick = np.zeros(len(rows), dtype=bool)
            for name in wanted:
                pick |= named(name)
            selected &= pick
        selected = np.flatnonzero(selected)
        rows, label, ranks = rows[selected], label[selected], ranks[selected]
        subset = (np.cumsum(keep_subset) - 1)[subset[selected]]  # per row: its row in the table
    return kept_headers, _element_columns(decoded, rows, label_names, label, ranks, subset, len(kept))


def _one_layout(decoded: Columns) -> int:
    """How many rows each subset has, when every subset holds Table B values only, of the same
    elements in the same order: what is worked out for one subset then holds for each. Else 0.

    Each message must be compressed (its subsets hold the same elements by the rules of
    compression) or of one subset; one template: each message's first subset is the first's."""
    a, messages, starts = decoded.arrays, decoded.messages, decoded.subset_starts
    subsets, rows = len(starts), decoded.rows()
    if subsets == 0 or rows == 0 or rows % subsets or a["kind"].max() > TEXT:
        return 0
    length = rows // subsets
    if starts[0] != 0 or not (np.diff(starts) == length).all():
        return 0
    used = messages.subsets > 0
    if not ((messages.header("compressed")[used] != 0) | (messages.subsets[used] == 1)).all():
        return 0
    firsts = messages.first_subset[used]
    return length if all((array.reshape(subsets, length)[firsts] == array[:length]).all()
                         for array in (a["element"], a["descriptor"], a["kind"])) else 0


def _layout_columns(decoded: Columns, length: int) -> ElementColumns:
    """The element columns of a table whose subsets all hold `length` values of one layout
    (see :func:`_one_layout`): named after the first subset, each a column of the rows turned
    on their side."""
    a = decoded.arrays
    n = len(decoded.subset_starts)
    label_names, label = _row_labels(decoded, np.arange(length))
    ranks = _ranks(np.zeros(length, dtype=np.int64), label, len(label_names))
    names = [f"#{rank}#{label_names[number]}" for rank, number in zip(ranks.tolist(), label.tolist())]
    # A missing value and a text are NaN among the values already.
    numbers = on_side(a["value"], n, decoded.threads)
    is_text = a["kind"][:length] == TEXT
    if not is_text.any():
        return ElementColumns(names, numbers, {})
    missing = a["missing"].reshape(n, length)
    texts_only = bool(missing[:, ~is_text].all()) and not missing.all()
    every_subset = np.arange(n)
    texts = {int(place): _text_column(decoded, place + length * every_subset, every_subset, n, texts_only)
             for place in np.flatnonzero(is_text)}
    return ElementColumns(names, numbers, texts)


def _first_appearance_numbers(key: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Numbers for the distinct values of `key` (non-negative) in order of first
    appearance: per row its number, and per number the row it first appears at.

    Keys are few against rows: they are counted in a table rather than sorted
    when their range is small."""
    n = len(key)
    top = int(key.max()) + 1
    if top > max(4 * n, 1 << 20):
        distinct, first, inverse = np.unique(key, return_index=True, return_inverse=True)
        dense = inverse.reshape(-1)
    else:
        present = np.bincount(key, minlength=top) > 0
        dense_of_key = np.cumsum(present) - 1
        dense = dense_of_key[key]
        first = np.full(int(present.sum()), n, dtype=np.int64)
        np.minimum.at(first, dense, np.arange(n))
    order = np.argsort(first, kind="stable")
    number = np.empty(len(first), dtype=np.int64)
    number[order] = np.arange(len(first))
    return number[dense], first[order]


def _number_cells(values: np.ndarray, column_of_row: np.ndarray, out_row: np.ndarray, columns: int, n: int,
                  repeated: int, threads: int) -> np.ndarray:
    """A (columns, n) array of NaN with each value at its column and row.

    Where every table row is one block of `repeated` value rows of the same columns
    in the same order (compressed data, one template without delayed replication),
    the columns are the blocks turned on their side: no value is placed one by one."""
    if repeated and len(values) == n * repeated and (out_row[::repeated] == np.arange(n)).all():
        return on_side(values, n, threads)
    numbers = np.full((columns, n), np.nan)
    numbers.reshape(-1)[column_of_row * n + out_row] = values   # one flat index: faster than a pair
    return numbers


@dataclass
class ElementColumns:
    """The wide table's element columns, ordered by first appearance."""

    names: list[str]
    numbers: np.ndarray        # (len(names), rows) float64: each column's numbers, NaN where none
    texts: dict[int, Any]      # the columns holding texts, by place in `names`: they stand for their numbers


def _element_columns(decoded: Columns, rows: np.ndarray, label_names: list[str], label: np.ndarray,
                     ranks: np.ndarray, out_row: np.ndarray, n: int) -> ElementColumns:
    """The wide table's element columns, ordered by first appearance: value rows `rows`
    (with their label, rank and row in the table) scattered into columns of `n` rows.

    A column of numbers only is float64 (NaN where missing or absent). A column
    holding texts is objects (None where missing, NaN where absent), unless its
    first 50 present cells are all numbers: then it is made numeric, texts
    converted where they read as numbers."""
    if len(rows) == 0:
        return ElementColumns([], np.empty((0, n)), {})
    a = decoded.arrays
    key = ranks * len(label_names) + label
    repeated = _repeated_length(out_row, key)
    if repeated:   # every column first appears in the first subset
        column_of_row, first = _first_appearance_numbers(key[:repeated])
        column_of_row = np.tile(column_of_row, len(key) // repeated)
    else:
        column_of_row, first = _first_appearance_numbers(key)
    names = [f"#{ranks[i]}#{label_names[label[i]]}" for i in first.tolist()]

    missing = at_rows(a["missing"], rows)
    is_text = at_rows(a["kind"], rows) == TEXT
    numbers = _number_cells(np.where(missing | is_text, np.nan, at_rows(a["value"], rows)), column_of_row, out_row,
                            len(names), n, repeated, decoded.threads)
    texts: dict[int, Any] = {}
    # When every cell is a text or missing, the columns are pandas strings, else objects.
    texts_only = bool(np.all(missing | is_text)) and not np.all(missing)
    for c in np.unique(column_of_row[is_text]).tolist():
        at = np.flatnonzero(column_of_row == c)
        texts[c] = _text_column(decoded, rows[at], out_row[at], n, texts_only)
    return ElementColumns(names, numbers, texts)


def _text_column(decoded: Columns, rows: np.ndarray, out_row: np.ndarray, n: int, texts_only: bool) -> Any:
    """A column of `n` cells holding texts: value rows `rows` at their table rows `out_row`,
    NaN where a report has none. pandas strings when every cell of the table is a text or
    missing (`texts_only`), else objects; numbers when its first 50 present cells are."""
    import pandas as pd

    cells = np.full(n, np.nan, dtype=object)
    cells[out_row] = _cells(decoded, rows)
    column_cells = pd.Series(cells, dtype="str" if texts_only else object)
    if all(v is None or isinstance(v, float) for v in column_cells.dropna().head(50)):
        return pd.to_numeric(column_cells, errors="coerce").to_numpy()
    return column_cells

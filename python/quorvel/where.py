"""Choosing messages by their header fields, before anything is decoded: the
command line's ``--where``.

A condition is ``FIELD OP VALUE``; conditions are joined by commas, and a message
is chosen when every one holds::

    centre=98,category=0/1,date>=2020-01-01,date<2020-02-01

FIELD is one of :data:`FIELDS`; OP is ``=`` (one of several values given as
``A/B/...``), ``!=`` (none of them), ``<``, ``<=``, ``>`` or ``>=``. ``date`` is the
message's typical date and time, given as ``YYYY-MM-DD`` or ``YYYY-MM-DDTHH:MM[:SS]``;
``date=YYYY-MM-DD`` holds for any time of that day. A message whose header cannot
be read meets no condition.
"""

from __future__ import annotations

import datetime
import operator
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from quorvel import _engine
from quorvel.sources import FilePart

#: The fields a condition can name, each with the header field it reads.
FIELDS = {
    "edition": "edition",
    "centre": "centre",
    "subcentre": "subcentre",
    "category": "data_category",
    "subcategory": "international_data_subcategory",
    "local_subcategory": "local_data_subcategory",
    "master_version": "master_version",
    "local_version": "local_version",
    "date": None,   # from year, month, day, hour, minute and second
}

#: Longest first, so that "<=" is not taken for "<".
OPERATORS: dict[str, Callable[[object, object], bool]] = {
    "!=": operator.ne, "<=": operator.le, ">=": operator.ge, "=": operator.eq, "<": operator.lt, ">": operator.gt}

GRAMMAR = "FIELD=VALUE[/VALUE...], FIELD!=VALUE or FIELD<, <=, >, >= VALUE, joined by commas"


@dataclass
class Condition:
    """One condition: a field, an operator and its values (several only for = and !=)."""

    field: str
    op: str
    values: list
    whole_day: bool = False   # date=YYYY-MM-DD: any time of that day

    def holds(self, header: dict) -> bool:
        value = field_value(header, self.field)
        if value is None:
            return False
        if self.whole_day:
            value = value.date()
        if self.op == "=":
            return value in self.values
        if self.op == "!=":
            return value not in self.values
        return OPERATORS[self.op](value, self.values[0])


@dataclass
class Where:
    """Conditions that must all hold."""

    conditions: list[Condition]
    text: str

    def holds(self, header: dict | None) -> bool:
        return header is not None and all(c.holds(header) for c in self.conditions)


def field_value(header: dict, field: str):
    """A header's value of a condition's field; None for a date that is no date."""
    if field != "date":
        return header[FIELDS[field]]
    try:
        return datetime.datetime(header["year"], header["month"], header["day"], header["hour"], header["minute"],
                                 header["second"])
    except ValueError:
        return None


def parse_where(text: str) -> Where:
    """The conditions of a ``--where`` text; ValueError saying what is wrong."""
    conditions = [parse_condition(part.strip()) for part in text.split(",") if part.strip()]
    if not conditions:
        raise ValueError(f"no condition in {text!r}: {GRAMMAR}")
    return Where(conditions, text)


def parse_condition(text: str) -> Condition:
    for op in OPERATORS:
        field, found, given = text.partition(op)
        if found:
            break
    else:
        raise ValueError(f"{text!r} is not a condition: {GRAMMAR}")
    field = field.strip()
    if field not in FIELDS:
        raise ValueError(f"unknown header field {field!r} in {text!r}: the fields are {', '.join(FIELDS)}")
    parts = [v.strip() for v in given.split("/")]
    if len(parts) > 1 and op not in ("=", "!="):
        raise ValueError(f"{text!r}: only = and != take several values (A/B/...)")
    if field == "date":
        return date_condition(text, op, parts)
    try:
        return Condition(field, op, [int(v) for v in parts])
    except ValueError:
        raise ValueError(f"{text!r}: {field} takes whole numbers") from None


def date_condition(text: str, op: str, parts: list[str]) -> Condition:
    dates = []
    for part in parts:
        try:
            dates.append(datetime.datetime.fromisoformat(part))
        except ValueError:
            raise ValueError(f"{text!r}: a date is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]") from None
    whole_day = op in ("=", "!=") and all(len(part) == len("YYYY-MM-DD") for part in parts)
    return Condition("date", op, [d.date() for d in dates] if whole_day else dates, whole_day)


def header_of(data) -> dict | None:
    """The header fields of one message's octets, or None when they cannot be read."""
    try:
        return _engine.parse_header(data)
    except ValueError:
        return None


def chosen_parts(parts: list[FilePart], where: Where) -> list[FilePart]:
    """The messages of `parts` that `where` chooses, as parts of runs of chosen messages:
    each placed and numbered as in its file, so whatever is decoded from them reads as
    if the whole file had been."""
    return [run for part in parts for run in chosen_runs(part, where)]


def chosen_runs(part: FilePart, where: Where) -> Iterator[FilePart]:
    view = memoryview(part.data)
    start = first = None   # the run of chosen messages being gathered
    for number, (offset, length, _, error) in enumerate(_engine.scan(part.data), start=part.first_message):
        chosen = error is None and where.holds(header_of(view[offset:offset + length]))
        if chosen and start is None:
            start, first = offset, number
        elif not chosen and start is not None:
            yield FilePart(part.name, view[start:offset], part.offset + start, first)
            start = None
    if start is not None:
        yield FilePart(part.name, view[start:], part.offset + start, first)

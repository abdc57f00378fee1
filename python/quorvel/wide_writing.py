"""Writing a wide table (one row per report, as :func:`quorvel.read_bufr` gives it or
as a user builds it from a CSV) with a template: ``quorvel.write_bufr(frame,
template=quorvel.template(307080))``.

Each row is walked along the template: an element's cell is the column of its next
rank (``#N#key``); a delayed replication's count is its factor's cell when the row
fills it, else the number of the group's repetitions whose cells the row fills. Every
value is checked against its element before anything is packed, and every problem of
the call is reported at once (:class:`Problem`)."""

from __future__ import annotations

import difflib
import os
import functools
import re
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from quorvel import _engine
from quorvel.writing import engine_arguments_of_records
from quorvel.templates import Element, Fixed, Replication, Template, allowed_codes, defined_flag_bits, next_name

if TYPE_CHECKING:
    import pandas

#: Header fields a message takes from keyword arguments or the frame's columns, and their defaults.
HEADER_DEFAULTS = {"edition": 4, "master_table": 0, "centre": 0, "subcentre": 0, "update_sequence_number": 0,
                   "data_category": 255, "international_data_subcategory": 255, "local_data_subcategory": 255,
                   "master_version": None, "local_version": 0, "observed": 1}
#: Columns of a frame that are not elements: read_bufr's header columns.
NOT_ELEMENTS = ("file", "message", "subset", "edition", "centre", "subcentre", "data_category",
                "international_data_subcategory", "local_data_subcategory", "master_version", "typical_datetime")
ERRORS = ("raise", "missing")
RANKED = re.compile(r"#([1-9][0-9]*)#(.+)")
SHOWN_PROBLEMS = 20


@dataclass(frozen=True)
class Problem:
    """A value that cannot be written: the frame's row (its position, from 0), column, value and what is allowed."""

    row: int
    column: str
    value: Any
    allowed: str

    def __str__(self) -> str:
        return f"row {self.row}, {self.column}: {self.value!r}: {self.allowed}"


class EncodeError(ValueError):
    """A frame that cannot be written as it is; ``problems`` lists every value at fault."""

    def __init__(self, text: str, problems: Sequence[Problem] = ()):
        self.problems = list(problems)
        if self.problems:
            shown = "\n".join(f"  {p}" for p in self.problems[:SHOWN_PROBLEMS])
            more = len(self.problems) - SHOWN_PROBLEMS
            text = f"{text}:\n{shown}" + (f"\n  ... and {more} more" if more > 0 else "")
        super().__init__(text)

    def frame(self) -> "pandas.DataFrame":
        import pandas as pd

        return pd.DataFrame([vars(p) for p in self.problems], columns=["row", "column", "value", "allowed"])


class EncodeWarning(UserWarning):
    """Values written missing (``errors="missing"``) because they could not be written."""


@dataclass
class Layout:
    """What one shape of report writes, value by value: the element, the frame column
    its cell comes from (-1: none), and the count written for a factor (-1: the cell's)."""

    elements: np.ndarray   # int64: number in Prepared.elements
    column: np.ndarray     # int64
    count: np.ndarray      # int64
    names: list[str]


@dataclass
class Prepared:
    """A frame made ready for the engine: the long columns of every report, in frame order."""

    elements: list[Element]
    row: np.ndarray        # int64: per value, its frame row
    element: np.ndarray    # int64
    column: np.ndarray     # int64: frame column, -1 for none
    value: np.ndarray      # float64
    missing: np.ndarray    # bool
    text: np.ndarray       # object: the texts of text values, None elsewhere
    is_text: np.ndarray    # bool: a text element's value
    layout_of_row: np.ndarray  # int64
    report_starts: np.ndarray  # int64: per frame row, its first value
    problems: list[Problem]
    faulty: np.ndarray     # int64: the values that do not fit their element


def prepare(frame: "pandas.DataFrame", template: Template) -> Prepared:
    """Walks every row of `frame` along `template` and checks every value: raises
    EncodeError for what no setting can write (columns the template lacks, cells no
    walk places); values that do not fit their element are in ``problems``."""
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"write_bufr with a template takes a pandas DataFrame, not {type(frame).__name__}")
    if len(frame) == 0:
        raise EncodeError("the frame has no rows: there is no report to write")
    names = [str(c) for c in frame.columns if c not in NOT_ELEMENTS]
    _check_columns(names, template)
    cells = _Cells(frame, names, template)
    elements: list[Element] = []
    element_number: dict[Element, int] = {}
    layouts: dict[tuple, int] = {}
    layout_list: list[Layout] = []
    layout_of_row = np.empty(len(frame), dtype=np.int64)
    unplaced: list[Problem] = []
    # A row's walk depends only on which cells it fills and on its factors' cells: rows
    # alike in those (most rows of a table) are walked once.
    walked: dict[bytes, tuple[int, list[int]]] = {}
    for r, shape in enumerate(cells.shapes(template)):
        if shape not in walked:
            filled = cells.filled_in_row(r)
            walk = _Walk(cells, r, filled)
            walk.nodes(template.nodes, {})
            key = tuple(walk.counts)
            if key not in layouts:
                numbers = [element_number.setdefault(e, len(element_number)) for e, _, _ in walk.out]
                layouts[key] = len(layout_list)
                layout_list.append(Layout(np.array(numbers, dtype=np.int64),
                                          np.array([c for _, c, _ in walk.out], dtype=np.int64),
                                          np.array([n for _, _, n in walk.out], dtype=np.int64), walk.names))
            walked[shape] = (layouts[key], sorted(set(filled) - walk.placed))
        layout_of_row[r], left = walked[shape]
        unplaced += [Problem(r, names[c], cells.cell(r, c), "no place in the template for this row: "
                             + _unplaced_reason(template, names[c])) for c in left]
    if unplaced:
        raise EncodeError("cells that no walk of the template places (a gap in a replication's columns, "
                          "or a rank the template does not reach)", unplaced)
    elements = sorted(element_number, key=element_number.get)
    prepared = _long_columns(cells, elements, layout_list, layout_of_row)
    value_problems, prepared.faulty = _value_problems(prepared, template, names)
    prepared.problems = cells.type_problems + value_problems
    prepared.problems.sort(key=lambda p: (p.row, p.column))
    return prepared


def _unplaced_reason(template: Template, name: str) -> str:
    label = RANKED.fullmatch(name).group(2)  # type: ignore[union-attr]
    repeated = [r.number for r in template.replications if label in {c.element.label for c in template.columns()
                                                                      if c.replication == r.number}]
    if repeated:
        return (f"the count of delayed replication {repeated[0]} stops before it (fill the repetitions "
                "before it, or give the factor's column)")
    return "the template has fewer of these"


def _check_columns(names: list[str], template: Template) -> None:
    """Every element column must be a ranked name of one of the template's labels."""
    labels = {c.element.label for c in template.columns()}
    known = template.names
    bad = []
    for name in names:
        ranked = RANKED.fullmatch(name)
        if ranked and ranked.group(2) in labels:
            continue
        close = difflib.get_close_matches(name, known, n=3) if ranked or name.startswith("#") else \
            difflib.get_close_matches(f"#1#{name}", known, n=3)
        bad.append(name + (f" (close: {', '.join(close)})" if close else ""))
    if bad:
        raise EncodeError(f"columns that are not in the template ({', '.join(f'{d:06d}' for d in template.descriptors)}"
                          f"): {'; '.join(bad)}")


class _Cells:
    """The frame's element columns as arrays: numbers as float64 (NaN empty), texts as objects (None empty)."""

    def __init__(self, frame: "pandas.DataFrame", names: list[str], template: Template):
        import pandas as pd

        self.names = names
        self.index = {name: i for i, name in enumerate(names)}
        text_labels = {c.element.label for c in template.columns() if c.element.is_text}
        self.is_text = np.array([RANKED.fullmatch(n).group(2) in text_labels for n in names], dtype=bool)
        rows = len(frame)
        self.numbers = np.full((rows, len(names) + 1), np.nan)   # a last column of NaN: "no column"
        self.texts = np.full((rows, len(names) + 1), None, dtype=object)
        self.type_problems: list[Problem] = []
        for i, name in enumerate(names):
            column = frame[name]
            empty = column.isna().to_numpy()
            if self.is_text[i]:
                values = column.to_numpy(object)
                wrong = np.array([not (e or isinstance(v, str)) for v, e in zip(values, empty)], dtype=bool)
                self._wrong(wrong, i, values, "a text")
                values = np.where(empty | wrong, None, values)
                self.texts[:, i] = values
            else:
                numbers = pd.to_numeric(column, errors="coerce").to_numpy(np.float64) \
                    if column.dtype.kind not in "fiub" else column.to_numpy(np.float64)
                self._wrong(~empty & np.isnan(numbers), i, column.to_numpy(object), "a number")
                self.numbers[:, i] = numbers
        self.filled = ~np.isnan(self.numbers[:, :-1])
        for i in np.flatnonzero(self.is_text).tolist():
            self.filled[:, i] = self.texts[:, i] != None  # noqa: E711

    def _wrong(self, wrong: np.ndarray, i: int, values: np.ndarray, wanted: str) -> None:
        for r in np.flatnonzero(wrong).tolist():
            self.type_problems.append(Problem(r, self.names[i], values[r], f"not {wanted}"))

    def shapes(self, template: Template) -> list[bytes]:
        """Per row, what its walk depends on: the cells it fills, and its factors' cells."""
        factor_labels = {r.factor.label for r in template.replications}
        factors = [i for i, n in enumerate(self.names) if RANKED.fullmatch(n).group(2) in factor_labels]
        filled = np.packbits(self.filled, axis=1)
        counts = np.ascontiguousarray(self.numbers[:, factors])
        return [a.tobytes() + b.tobytes() for a, b in zip(filled, counts)]

    def filled_in_row(self, r: int) -> dict[int, bool]:
        return dict.fromkeys(np.flatnonzero(self.filled[r]).tolist(), True)

    def cell(self, r: int, c: int) -> Any:
        return self.texts[r, c] if self.is_text[c] else float(self.numbers[r, c])


class _Walk:
    """One row's walk along the template: what it writes (element, column, count) and each
    delayed replication's count."""

    def __init__(self, cells: _Cells, row: int, filled: dict[int, bool]):
        self.cells, self.row, self.filled = cells, row, filled
        self.out: list[tuple[Element, int, int]] = []
        self.names: list[str] = []
        self.counts: list[int] = []
        self.placed: set[int] = set()

    def column(self, name: str) -> int:
        return self.cells.index.get(name, -1)

    def nodes(self, nodes: list, ranks: dict[str, int]) -> None:
        for node in nodes:
            if isinstance(node, Element) and node.is_marker:   # a row of its own, no cell
                self.out.append((node, -1, 0))
                self.names.append("")
            elif isinstance(node, Element):
                self.put(node, next_name(ranks, node.label), -1)
            elif isinstance(node, Fixed):
                for _ in range(node.count):
                    self.nodes(node.members, ranks)
            else:
                self.replication(node, ranks)

    def put(self, element: Element, name: str, count: int) -> None:
        if element.associated:   # its associated field first
            self.out.append((associated_field(element.associated), -1, 0))
            self.names.append("")
        c = self.column(name)
        if c >= 0:
            self.placed.add(c)
        self.out.append((element, c, count))
        self.names.append(name)

    def replication(self, node: Replication, ranks: dict[str, int]) -> None:
        factor_name = next_name(ranks, node.factor.label)
        c = self.column(factor_name)
        given = c >= 0 and c in self.filled
        at = len(self.out)
        self.put(node.factor, factor_name, -1)   # a given count is the cell's
        self.counts.append(0)
        slot = len(self.counts) - 1
        if given:
            count = int(self.cells.numbers[self.row, c])
            for _ in range(max(count, 0)):
                self.nodes(node.members, ranks)
        else:
            count = 0
            most = 2**node.factor.width - 2
            while count < most and self.repetition_is_filled(node, ranks):
                self.nodes(node.members, ranks)
                count += 1
            self.out[at] = (node.factor, c, count)
        self.counts[slot] = count

    def repetition_is_filled(self, node: Replication, ranks: dict[str, int]) -> bool:
        """Whether the row fills a cell of the group's next repetition with a telling label."""
        trial = _Walk(self.cells, self.row, self.filled)
        trial.nodes(node.members, dict(ranks))
        return any(c in self.filled and element.label in node.telling_labels for element, c, _ in trial.out)


ASSOCIATED = 999999   # the descriptor of an associated field's value, as the engine reads and writes it


@functools.lru_cache(maxsize=None)
def associated_field(width: int) -> Element:
    """An associated field as the walk writes it: 0, since the wide table has no column
    for it (and compressed data cannot write it missing)."""
    return Element(ASSOCIATED, "", "associated field", "", 0, 0, width)


def _long_columns(cells: _Cells, elements: list[Element], layouts: list[Layout],
                  layout_of_row: np.ndarray) -> Prepared:
    """The long columns of every report in frame order, gathered layout by layout."""
    lengths = np.array([len(layout.column) for layout in layouts], dtype=np.int64)[layout_of_row]
    starts = np.zeros(len(layout_of_row), dtype=np.int64)
    np.cumsum(lengths[:-1], out=starts[1:])
    total = int(lengths.sum())
    row = np.repeat(np.arange(len(layout_of_row)), lengths)
    # The layouts one after another; each value's place in them is its row's layout's
    # first place plus its own place in its report.
    first_place = np.cumsum([0] + [len(layout.column) for layout in layouts])
    place = np.repeat(first_place[layout_of_row] - starts, lengths) + np.arange(total)
    element = np.concatenate([layout.elements for layout in layouts])[place]
    column = np.concatenate([layout.column for layout in layouts])[place]
    count = np.concatenate([layout.count for layout in layouts])[place]
    width = cells.numbers.shape[1]
    gather = np.where(column >= 0, column, width - 1)
    value = cells.numbers.reshape(-1)[row * width + gather]
    is_count = count >= 0
    value[is_count] = count[is_count]
    # Texts are few among the values: only theirs are gathered.
    text_at = np.flatnonzero(np.array([e.is_text for e in elements] + [False], dtype=bool)[element])
    text = np.full(total, None, dtype=object)
    text[text_at] = cells.texts[row[text_at], gather[text_at]]
    missing = np.isnan(value)
    missing[text_at] = text[text_at] == None  # noqa: E711
    # A table's value of all ones is its missing value, read back as missing.
    all_ones = np.array([e.reference + 2.0**e.width - 1 if e.table and e.has_missing and not e.is_text else np.nan
                         for e in elements] + [np.nan])
    missing |= value == all_ones[element]
    is_text = np.zeros(total, dtype=bool)
    is_text[text_at] = True
    return Prepared(elements, row, element, column, value, missing, text, is_text, layout_of_row,
                    starts, [], np.zeros(0, dtype=np.int64))


def _value_problems(prepared: Prepared, template: Template, names: list[str]) -> tuple[list[Problem], np.ndarray]:
    """Every present value that its element cannot hold, element by element, and where they are."""
    problems: list[Problem] = []
    faulty: list[int] = []
    # Elements are few: a stable sort of 16-bit numbers is a radix sort.
    order = np.argsort(prepared.element.astype(np.uint16) if len(prepared.elements) <= 1 << 16 else prepared.element,
                       kind="stable")
    bounds = np.searchsorted(prepared.element[order], np.arange(len(prepared.elements) + 1))
    for number, element in enumerate(prepared.elements):
        if element.is_marker:
            continue
        at = order[bounds[number]:bounds[number + 1]]
        at = at[~prepared.missing[at]]
        if len(at) == 0:
            continue
        bad, allowed = (_text_faults if element.is_text else _number_faults)(element, prepared, at, template)
        for i in np.flatnonzero(bad).tolist():
            k = int(at[i])
            faulty.append(k)
            c = int(prepared.column[k])
            value = prepared.text[k] if element.is_text else float(prepared.value[k])
            problems.append(Problem(int(prepared.row[k]), names[c] if c >= 0 else f"{element.label} (count)", value,
                                    allowed(value)))
    return problems, np.array(faulty, dtype=np.int64)


def _number_faults(element: Element, prepared: Prepared, at: np.ndarray, template: Template):
    value = prepared.value[at]
    raw = np.round(value * 10.0**element.scale) - element.reference
    all_ones = raw == 2.0**element.width - 1
    # All ones is a factor's largest count, and a code or flag table's missing value.
    top = 2.0**element.width - (1 if element.is_factor or element.table else 2)
    bad = ~np.isfinite(raw) | (raw < 0) | (raw > top)
    unit = f" {element.unit}" if element.unit not in ("Numeric", "Code table", "Flag table") else ""
    span = f"{element.lowest:g} to {element.highest:g}{unit} ({element.code:06d}: {element.width} bits, " \
           f"scale {element.scale}, reference {element.reference})"
    if element.table is None:
        return bad, lambda v: span
    whole = value == np.round(value)
    bad |= ~whole
    if element.table == "code":
        codes = allowed_codes(template.tables, element.code)
        if codes is None:
            return bad, lambda v: span
        bad |= ~np.isin(raw, codes) & ~all_ones   # all ones: the table's missing value
        shown = ", ".join(map(str, codes[:12].tolist())) + (" ..." if len(codes) > 12 else "")
        return bad, lambda v: f"an entry of code table {element.code:06d} ({shown})"
    mask = defined_flag_bits(template.tables, element)
    if mask is None:
        return bad, lambda v: span
    undefined = (np.where(bad, 0, raw).astype(np.int64) & ~mask) != 0
    bad |= undefined & ~all_ones
    bits = [element.width - b for b in range(element.width) if mask >> b & 1]
    return bad, lambda v: f"flags of table {element.code:06d} with bits {sorted(bits)} only (bit 1 leftmost, " \
                          f"{element.width} bits)"


def _text_faults(element: Element, prepared: Prepared, at: np.ndarray, template: Template):
    most = element.width // 8
    bad = np.array([len(t) > most or not t.isascii() for t in prepared.text[at]], dtype=bool)
    return bad, lambda v: f"a text of at most {most} ASCII characters ({element.code:06d})"


def check_errors(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERRORS))}, not {errors!r}")


def settle_problems(prepared: Prepared, errors: str) -> None:
    """Raises EncodeError for the problems or, with ``errors="missing"``, writes their values
    missing and warns. A replication count that does not fit is never written."""
    if not prepared.problems:
        return
    counts = [p for p in prepared.problems if p.column.endswith("(count)")]
    if errors == "raise" or counts:
        raise EncodeError(f"{len(prepared.problems)} values cannot be written; nothing was written",
                          prepared.problems)
    # Cells of the wrong type are empty already; values that do not fit are made missing.
    prepared.missing[prepared.faulty] = True
    prepared.text[prepared.faulty] = None
    warnings.warn(str(EncodeError(f"{len(prepared.problems)} values written missing", prepared.problems)),
                  EncodeWarning, stacklevel=3)


def write_wide(frame: "pandas.DataFrame", template: Template, *, compress: bool | None = None,
               subsets_per_message: int | None = None, errors: str = "raise", check: bool = True,
               header: dict[str, Any] | None = None) -> bytes:
    """The messages of a wide table, as :func:`quorvel.write_bufr` writes them with a template."""
    check_errors(errors)
    if not isinstance(template, Template):
        raise TypeError(f"template takes quorvel.template(...), not {type(template).__name__}")
    header = dict(header or {})
    unknown = sorted(set(header) - set(HEADER_DEFAULTS) - {"typical_datetime"})
    if unknown:
        raise TypeError(f"write_bufr got unexpected keyword arguments {', '.join(unknown)} (header fields: "
                        f"{', '.join([*HEADER_DEFAULTS, 'typical_datetime'])})")
    if subsets_per_message is not None and int(subsets_per_message) < 1:
        raise ValueError(f"subsets_per_message must be 1 or more, not {subsets_per_message!r}")
    prepared = prepare(frame, template)
    settle_problems(prepared, errors)
    groups = message_groups(frame, prepared, subsets_per_message, bool(compress))
    dates = typical_dates(frame, groups, header.get("typical_datetime"))
    columns = {name: frame[name].to_numpy() for name in HEADER_DEFAULTS
               if name in frame.columns and name not in header and name != "master_version"}
    records = message_records(columns, template, [start for start, _ in groups], header, dates, bool(compress))
    counts = np.array([stop - start for start, stop in groups], dtype=np.int64)
    texts, codes = _text_codes(prepared.text, prepared.is_text & ~prepared.missing)
    choice = template.tables.engine_choice()
    descriptor = np.array([e.code for e in prepared.elements], dtype=np.int64)[prepared.element] \
        if prepared.elements else np.zeros(0, dtype=np.int64)
    written = _engine.write(*engine_arguments_of_records(
        records, counts, prepared.report_starts, descriptor, np.ascontiguousarray(prepared.value),
        np.ascontiguousarray(prepared.missing), codes, texts), **choice)
    if check:
        check_written(written, prepared, descriptor, choice)
    return b"".join(written)


def message_groups(frame: "pandas.DataFrame", prepared: Prepared, subsets_per_message: int | None,
                   compress: bool) -> list[tuple[int, int]]:
    """The frame's rows message by message, as (first, after last) row: `subsets_per_message`
    rows each; by default the frame's own messages (its ``file`` and ``message`` columns)
    or one row each. Compressed messages also end where the reports' shape changes: a
    compressed message's subsets hold the same descriptors."""
    n = len(frame)
    cut = np.zeros(n, dtype=bool)
    cut[0] = True
    if subsets_per_message is not None:
        cut[::int(subsets_per_message)] = True
    elif "message" in frame.columns:
        message = frame["message"].to_numpy()
        cut[1:] |= message[1:] != message[:-1]
        if "file" in frame.columns:
            file = frame["file"].astype(str).to_numpy()
            cut[1:] |= file[1:] != file[:-1]
    else:
        cut[:] = True
    if compress:
        layout = prepared.layout_of_row
        cut[1:] |= layout[1:] != layout[:-1]
    starts = np.flatnonzero(cut)
    return list(zip(starts.tolist(), np.r_[starts[1:], n].tolist()))


DATE_COLUMNS = ("#1#year", "#1#month", "#1#day", "#1#hour", "#1#minute", "#1#second")


def typical_dates(frame: "pandas.DataFrame", groups: list[tuple[int, int]], given: Any) -> list[tuple[int, ...]]:
    """Per message, its typical time (year, month, day, hour, minute, second): `given`, else
    the frame's ``typical_datetime`` at the message's first row, else the earliest of its
    reports' dates (``#1#year`` ... ``#1#second``; minutes and seconds 0 when not given)."""
    import pandas as pd

    if given is not None:
        return [_fields(pd.Timestamp(given))] * len(groups)
    if "typical_datetime" in frame.columns:
        stamps = pd.to_datetime(frame["typical_datetime"])
        return [_fields(stamps.iloc[start]) for start, _ in groups]
    if not all(name in frame.columns for name in DATE_COLUMNS[:4]):
        raise EncodeError("no typical time: give typical_datetime= or the report's date columns "
                          f"({', '.join(DATE_COLUMNS)})")
    parts = [pd.to_numeric(frame[name], errors="coerce").to_numpy(np.float64) if name in frame.columns
             else np.zeros(len(frame)) for name in DATE_COLUMNS]
    parts = [np.where(np.isnan(p), 0 if i >= 4 else np.nan, p) for i, p in enumerate(parts)]
    # Each date as one number that orders as the dates do (exact in float64), least per message.
    places = [10**10, 10**8, 10**6, 10**4, 10**2, 1]
    key = sum(np.round(p) * place for p, place in zip(parts, places))
    key = np.where(np.isnan(key), np.inf, key)
    earliest = np.minimum.reduceat(key, [start for start, _ in groups])
    if np.isinf(earliest).any():
        start, stop = groups[int(np.flatnonzero(np.isinf(earliest))[0])]
        raise EncodeError(f"no typical time for the message of rows {start} to {stop - 1}: its reports have no "
                          "date; give typical_datetime=")
    whole = earliest.astype(np.int64)
    fields = np.stack([whole // place % (10**4 if place == 10**10 else 100) for place in places], axis=1)
    return [tuple(row) for row in fields.tolist()]


def _fields(stamp: Any) -> tuple[int, ...]:
    if stamp is None or stamp != stamp:   # NaT
        raise EncodeError("typical_datetime is not a time")
    return (stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second)


def message_records(columns: dict[str, np.ndarray], template: Template, starts: list[int],
                    header: dict[str, Any], dates: list[tuple[int, ...]], compress: bool) -> list[dict[str, Any]]:
    """Each message's header for the engine: each field from `header`, else the frame's column
    (`columns`) at the message's first row (`starts`), else its default (the tables version:
    the template's, whose tables decide it)."""
    common = {name: int(header[name]) if name in header else template.version if name == "master_version"
              else default for name, default in HEADER_DEFAULTS.items()}
    common.update(compressed=int(compress), descriptors=list(template.descriptors), section1_local=b"",
                  section2=None)
    # Field by field into lists first: a message at a time is slow by the ten thousand.
    fields = {name: values[starts].astype(np.int64).tolist() for name, values in columns.items()}
    for k, name in enumerate(("year", "month", "day", "hour", "minute", "second")):
        fields[name] = [date[k] for date in dates]
    names = list(fields)
    # Messages alike in every field share one record (reports by the ten thousand have a few
    # dozen typical times); the engine names a message by its place ("message N") when it fails.
    alike: dict[tuple, dict[str, Any]] = {}
    return [alike.get(values) or alike.setdefault(values, {**common, **dict(zip(names, values))})
            for values in zip(*fields.values())]


def _text_codes(text: np.ndarray, present: np.ndarray) -> tuple[list[str], np.ndarray]:
    """The distinct texts, and per value its text's number (-1: none); `present`: the values with a text."""
    codes = np.full(len(text), -1, dtype=np.int32)
    has = np.flatnonzero(present)
    if len(has) == 0:
        return [], codes
    import pandas as pd

    which, distinct = pd.factorize(text[has])
    codes[has] = which
    return [str(t) for t in distinct], codes


#: The engine's kinds of what the walk writes: a Table B number, a text, an associated field, an operator's row.
ELEMENT_KINDS = (0, 1, 2, 3)


def check_written(written: list[bytes], prepared: Prepared, descriptor: np.ndarray, choice: dict[str, Any]) -> None:
    """Decodes the written messages and compares every value with what was to be written
    (numbers as their element's scale rounds them, texts without trailing blanks)."""
    batch = _engine.decode(written, threads=os.cpu_count() or 1, **choice)
    if batch.message_errors:
        raise EncodeError(f"a written message does not read back: {batch.message_errors[0][1]}")
    kind = np.asarray(batch.kind)
    kept = np.flatnonzero(np.isin(kind, ELEMENT_KINDS))
    every = len(kept) == len(kind)   # no operator's rows: the columns are taken as they are

    def read(name: str) -> np.ndarray:
        return np.asarray(getattr(batch, name)) if every else np.asarray(getattr(batch, name))[kept]

    if len(kept) != len(descriptor) or not np.array_equal(read("descriptor"), descriptor):
        raise EncodeError(f"the written messages read back as {len(kept)} values, not {len(descriptor)}")
    missing, value = read("missing"), read("value")
    tens = (10.0 ** np.array([e.scale for e in prepared.elements] + [0], dtype=np.float64))[prepared.element]
    expected = np.round(prepared.value * tens) / tens
    is_text = prepared.is_text
    numbers = ~prepared.missing & ~is_text
    wrong = missing != prepared.missing
    wrong[numbers] |= np.abs(value[numbers] - expected[numbers]) > 1e-9 * np.abs(expected[numbers])
    text_at = np.flatnonzero(is_text & ~prepared.missing)
    read = _texts_read(batch, kept, text_at)
    wrong[text_at] |= np.array([a.rstrip() != str(b).rstrip() for a, b in zip(read, prepared.text[text_at])],
                               dtype=bool)
    if wrong.any():
        k = int(np.flatnonzero(wrong)[0])
        was = read[int(np.searchsorted(text_at, k))] if is_text[k] else value[k]
        raise EncodeError(f"the written messages read back differently: value {k} ({descriptor[k]:06d}) of row "
                          f"{prepared.row[k]} was to be {prepared.text[k] or prepared.value[k]!r}, read back {was!r}")


def _texts_read(batch: Any, kept: np.ndarray, at: np.ndarray) -> list[str]:
    """The texts the decoder read at the values `at` (positions among the `kept` rows; "" where none)."""
    rows = np.asarray(batch.text_rows)
    names = list(batch.texts) + [""]
    which = np.searchsorted(rows, kept[at])
    found = which < len(rows)
    found[found] = rows[which[found]] == kept[at][found]
    number = np.where(found, np.asarray(batch.text_of_rows)[np.minimum(which, max(len(rows) - 1, 0))]
                      if len(rows) else -1, -1)
    return [names[n] for n in number.tolist()]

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
import functools
import itertools
import os
import re
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from quorvel import _engine
from quorvel.writing import engine_arguments_of_headers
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
    """Values written missing (``errors="missing"``) because they could not be written;
    ``problems`` lists every one of them."""

    def __init__(self, text: str, problems: Sequence[Problem] = ()):
        self.problems = list(problems)
        super().__init__(text)


@dataclass
class Layout:
    """What one shape of report writes, value by value: the element (its number in
    Prepared.elements), the frame column its cell comes from (-1: none), and the count
    written for a factor (-1: the cell's)."""

    elements: np.ndarray   # int64
    column: np.ndarray     # int64
    count: np.ndarray      # int64


@dataclass
class Source:
    """Where values of one element come from in the reports that write it: a frame column's
    cells, or a number the walk gives (a factor's count the row does not fill, an
    associated field's 0)."""

    element: int
    column: int        # the frame column, -1 for none
    count: int         # the value written, -1: the cell's
    rows: np.ndarray   # int64: the frame rows whose reports write it, in order


@dataclass
class Prepared:
    """A frame walked along its template and checked, before its values are laid out for
    the engine (:func:`long_values`): the rows' layouts and every problem."""

    cells: "_Cells"
    elements: list[Element]
    layouts: list[Layout]
    layout_of_row: np.ndarray   # int64
    problems: list[Problem]
    faulty: tuple[np.ndarray, np.ndarray]   # the rows and columns of the cells at fault
    bad_counts: int                         # replication counts that do not fit (given or not): never written


@dataclass
class Values:
    """The long columns the engine writes: every report's values in frame order."""

    element: np.ndarray        # int32: number in Prepared.elements
    value: np.ndarray          # float64: NaN for missing values and texts
    missing: np.ndarray        # bool
    text_at: np.ndarray        # int64: the values that are texts
    text: np.ndarray           # object: their texts, None where missing
    report_starts: np.ndarray  # int64: per frame row, its first value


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
    elements, layouts, layout_of_row = _walk_rows(cells, template)
    sources = _sources(layouts, layout_of_row)
    _blank_missing_values(cells, elements, sources)
    problems, faulty, bad_counts = _value_problems(cells, elements, sources, template)
    problems = sorted(cells.type_problems + problems, key=lambda p: (p.row, p.column))
    return Prepared(cells, elements, layouts, layout_of_row, problems, faulty, bad_counts)


def _walk_rows(cells: "_Cells", template: Template) -> tuple[list[Element], list[Layout], np.ndarray]:
    """The elements the walks write, each layout a walk gives, and each row's layout;
    raises EncodeError for the cells that no walk places."""
    # A row's walk depends only on its shape: rows alike (most rows of a table) are walked once.
    first_rows, shape_of_row = distinct_rows(cells.shapes(template))
    element_number: dict[Element, int] = {}
    layouts: list[Layout] = []
    layout_of_counts: dict[tuple, int] = {}
    layout_of_shape = np.empty(len(first_rows), dtype=np.int64)
    unplaced: list[tuple[int, int]] = []
    for shape, first in enumerate(first_rows.tolist()):
        filled = cells.filled_in_row(first)
        walk = _Walk(cells, first, filled)
        walk.nodes(template.nodes, {})
        counts = tuple(walk.counts)
        if counts not in layout_of_counts:
            layout_of_counts[counts] = len(layouts)
            numbers = [element_number.setdefault(e, len(element_number)) for e, _, _ in walk.out]
            layouts.append(Layout(np.array(numbers, dtype=np.int64),
                                  np.array([c for _, c, _ in walk.out], dtype=np.int64),
                                  np.array([n for _, _, n in walk.out], dtype=np.int64)))
        layout_of_shape[shape] = layout_of_counts[counts]
        left = sorted(set(filled) - walk.placed)
        if left:
            unplaced += [(r, c) for r in np.flatnonzero(shape_of_row == shape).tolist() for c in left]
    if unplaced:
        raise EncodeError("cells that no walk of the template places (a gap in a replication's columns, "
                          "or a rank the template does not reach)",
                          [Problem(r, cells.names[c], cells.cell(r, c), "no place in the template for this row: "
                                   + _unplaced_reason(template, cells.names[c])) for r, c in sorted(unplaced)])
    return sorted(element_number, key=element_number.get), layouts, layout_of_shape[shape_of_row]


def distinct_rows(table: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Of the rows of a 2-D `table`, the first of each kind (rows alike in every column),
    and each row's kind (its number among those)."""
    # Each row as one opaque item: np.unique(axis=0) compares rows column by column, and is
    # tens of times slower.
    table = np.ascontiguousarray(table)
    items = table.view(np.dtype((np.void, table.dtype.itemsize * table.shape[1]))).reshape(-1) \
        if table.shape[1] else np.zeros(len(table), dtype=np.int8)
    _, first, kind = np.unique(items, return_index=True, return_inverse=True)
    return first, kind.reshape(-1)


def _sources(layouts: list[Layout], layout_of_row: np.ndarray) -> list[Source]:
    """Every source of values of the layouts (a cell's column or a count, per element), with
    the rows whose layout has it."""
    layouts_of: dict[tuple[int, int, int], list[int]] = {}
    for number, layout in enumerate(layouts):
        for key in dict.fromkeys(zip(layout.elements.tolist(), layout.column.tolist(), layout.count.tolist())):
            if key[1] >= 0 or key[2] >= 0:   # neither: a value written missing
                layouts_of.setdefault(key, []).append(number)
    rows_of_layout = _rows_of_layouts(layout_of_row, len(layouts))
    every = np.arange(len(layout_of_row))
    return [Source(element, column, count, every if len(numbers) == len(layouts) else
                   np.sort(np.concatenate([rows_of_layout[n] for n in numbers])))
            for (element, column, count), numbers in layouts_of.items()]


def _rows_of_layouts(layout_of_row: np.ndarray, layouts: int) -> list[np.ndarray]:
    """Per layout, the rows that have it, in order."""
    order = np.argsort(layout_of_row, kind="stable")
    bounds = np.searchsorted(layout_of_row[order], np.arange(layouts + 1))
    return [order[bounds[n]:bounds[n + 1]] for n in range(layouts)]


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
                wrong = ~empty & ~np.fromiter(map(isinstance, values, itertools.repeat(str)), dtype=bool,
                                              count=rows)
                self._wrong(wrong, i, values, "a text")
                values = np.where(empty | wrong, None, values)
                self.texts[:, i] = values
            else:
                numbers = pd.to_numeric(column, errors="coerce").to_numpy(np.float64) \
                    if column.dtype.kind not in "fiub" else column.to_numpy(np.float64)
                wrong = ~empty & np.isnan(numbers)
                if wrong.any():   # the cells as given, for the problems
                    self._wrong(wrong, i, column.to_numpy(object), "a number")
                self.numbers[:, i] = numbers
        self.filled = ~np.isnan(self.numbers[:, :-1])
        for i in np.flatnonzero(self.is_text).tolist():
            self.filled[:, i] = self.texts[:, i] != None  # noqa: E711

    def _wrong(self, wrong: np.ndarray, i: int, values: np.ndarray, wanted: str) -> None:
        for r in np.flatnonzero(wrong).tolist():
            self.type_problems.append(Problem(r, self.names[i], values[r], f"not {wanted}"))

    def shapes(self, template: Template) -> np.ndarray:
        """Per row, what its walk depends on, as a row of octets: the cells it fills, and its factors' cells."""
        factor_labels = {r.factor.label for r in template.replications}
        factors = [i for i, n in enumerate(self.names) if RANKED.fullmatch(n).group(2) in factor_labels]
        filled = np.packbits(self.filled, axis=1)
        counts = np.ascontiguousarray(self.numbers[:, factors]).view(np.uint8)
        return np.concatenate([filled, counts], axis=1)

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
        self.counts: list[int] = []
        self.placed: set[int] = set()

    def column(self, name: str) -> int:
        return self.cells.index.get(name, -1)

    def nodes(self, nodes: list, ranks: dict[str, int]) -> None:
        for node in nodes:
            if isinstance(node, Element) and node.is_marker:   # a row of its own, no cell
                self.out.append((node, -1, 0))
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
        c = self.column(name)
        if c >= 0:
            self.placed.add(c)
        self.out.append((element, c, count))

    def replication(self, node: Replication, ranks: dict[str, int]) -> None:
        factor_name = next_name(ranks, node.factor.label)
        c = self.column(factor_name)
        given = c >= 0 and c in self.filled
        at = len(self.out)
        self.put(node.factor, factor_name, -1)   # a given count is the cell's
        self.counts.append(0)
        slot = len(self.counts) - 1
        if given:
            # A count its factor cannot hold is walked no further than the largest it can (the
            # check before packing reports the cell), not a billion times.
            count = int(min(max(self.cells.numbers[self.row, c], 0), 2**node.factor.width - 1))
            for _ in range(count):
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


def _blank_missing_values(cells: "_Cells", elements: list[Element], sources: list[Source]) -> None:
    """Empties the cells that hold a code or flag table's value of all ones: its missing
    value, written and read back as missing, and not checked against the table."""
    for source in sources:
        element = elements[source.element]
        if source.count < 0 and element.table and element.has_missing and not element.is_text:
            numbers = cells.numbers[source.rows, source.column]
            all_ones = source.rows[numbers == element.reference + 2.0**element.width - 1]
            cells.numbers[all_ones, source.column] = np.nan


def _value_problems(cells: "_Cells", elements: list[Element], sources: list[Source],
                    template: Template) -> tuple[list[Problem], tuple[np.ndarray, np.ndarray], int]:
    """Every present value that its element cannot hold, source by source (a column's
    cells are checked together); the cells at fault; the number of counts at fault."""
    problems: list[Problem] = []
    faulty_rows: list[np.ndarray] = []
    faulty_columns: list[np.ndarray] = []
    bad_counts = 0
    for source in sources:
        element = elements[source.element]
        if element.is_marker:
            continue
        name = cells.names[source.column] if source.column >= 0 else f"{element.label} (count)"
        if source.count >= 0:   # one number for all its rows
            bad, allowed = _number_faults(element, np.array([float(source.count)]), template)
            if bad[0]:
                bad_counts += len(source.rows)
                problems += [Problem(r, name, float(source.count), allowed(source.count))
                             for r in source.rows.tolist()]
            continue
        if element.is_text:
            cell = cells.texts[source.rows, source.column]
            present = np.flatnonzero(cell != None)  # noqa: E711
            bad, allowed = _text_faults(element, cell[present])
        else:
            cell = cells.numbers[source.rows, source.column]
            present = np.flatnonzero(~np.isnan(cell))
            bad, allowed = _number_faults(element, cell[present], template)
        at = present[bad]
        if len(at) == 0:
            continue
        if element.is_factor:   # the cells of a factor are counts too
            bad_counts += len(at)
        rows = source.rows[at]
        faulty_rows.append(rows)
        faulty_columns.append(np.full(len(at), source.column))
        values = cell[at].tolist()
        problems += [Problem(r, name, v, allowed(v)) for r, v in zip(rows.tolist(), values)]
    faulty = (np.concatenate(faulty_rows) if faulty_rows else np.zeros(0, dtype=np.int64),
              np.concatenate(faulty_columns) if faulty_columns else np.zeros(0, dtype=np.int64))
    return problems, faulty, bad_counts


def _number_faults(element: Element, value: np.ndarray, template: Template):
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


def _text_faults(element: Element, text: np.ndarray):
    most = element.width // 8
    too_long = np.fromiter(map(len, text), dtype=np.int64, count=len(text)) > most
    bad = too_long | ~np.fromiter(map(str.isascii, text), dtype=bool, count=len(text))
    return bad, lambda v: f"a text of at most {most} ASCII characters ({element.code:06d})"


def check_errors(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be one of {', '.join(map(repr, ERRORS))}, not {errors!r}")


def settle_problems(prepared: Prepared, errors: str) -> None:
    """Raises EncodeError for the problems or, with ``errors="missing"``, empties their cells
    (written missing) and warns. A replication count that does not fit is never written."""
    if not prepared.problems:
        return
    if errors == "raise" or prepared.bad_counts:
        raise EncodeError(f"{len(prepared.problems)} values cannot be written; nothing was written",
                          prepared.problems)
    # Cells of the wrong type are empty already; values that do not fit are emptied.
    rows, columns = prepared.faulty
    prepared.cells.numbers[rows, columns] = np.nan
    prepared.cells.texts[rows, columns] = None
    said = str(EncodeError(f"{len(prepared.problems)} values written missing", prepared.problems))
    warnings.warn(EncodeWarning(said, prepared.problems), stacklevel=3)


def long_values(prepared: Prepared) -> Values:
    """The values of every report in frame order, gathered layout by layout: each
    layout's rows as one block of cells (a row per report), put at their reports' places."""
    cells, layouts, layout_of_row = prepared.cells, prepared.layouts, prepared.layout_of_row
    lengths = np.array([len(layout.column) for layout in layouts], dtype=np.int64)[layout_of_row]
    starts = np.zeros(len(layout_of_row), dtype=np.int64)
    np.cumsum(lengths[:-1], out=starts[1:])
    total = int(lengths.sum())
    element = np.empty(total, dtype=np.int32)
    value = np.empty(total, dtype=np.float64)
    text_at: list[np.ndarray] = []
    text: list[np.ndarray] = []
    is_text = np.array([e.is_text for e in prepared.elements], dtype=bool)
    none = cells.numbers.shape[1] - 1   # the cells' last column: empty
    for layout, rows in zip(layouts, _rows_of_layouts(layout_of_row, len(layouts))):
        if len(rows) == 0:
            continue
        from_cell = (layout.column >= 0) & (layout.count < 0)
        gather = np.where(from_cell, layout.column, none)
        # A count in place of its factor's cell: fmax takes the one of the two that is not NaN.
        fixed = np.where(layout.count >= 0, layout.count.astype(np.float64), np.nan)
        places = _places(starts, rows, len(layout.column), total)
        _put(element, places, np.broadcast_to(layout.elements, (len(rows), len(layout.column))))
        block = cells.numbers if places is None else cells.numbers[rows]
        _put(value, places, np.fmax(np.take(block, gather, axis=1), fixed))
        texts = np.flatnonzero(is_text[layout.elements])
        if len(texts):
            text_at.append((starts[rows][:, None] + texts).ravel())
            text.append(cells.texts[rows[:, None], layout.column[texts]].ravel())
    order = np.argsort(np.concatenate(text_at)) if text_at else np.zeros(0, dtype=np.int64)
    text_at_all = np.concatenate(text_at)[order] if text_at else np.zeros(0, dtype=np.int64)
    text_all = np.concatenate(text)[order] if text else np.zeros(0, dtype=object)
    missing = np.isnan(value)
    missing[text_at_all] = text_all == None  # noqa: E711
    return Values(element, value, missing, text_at_all, text_all, starts)


def _places(starts: np.ndarray, rows: np.ndarray, length: int, total: int) -> np.ndarray | None:
    """Where the values of `rows` (each `length` of them) go; None when they fill the whole
    (one layout for all rows: the block's rows are the reports in order)."""
    if len(rows) * length == total:
        return None
    return (starts[rows][:, None] + np.arange(length)).ravel()


def _put(out: np.ndarray, places: np.ndarray | None, block: np.ndarray) -> None:
    if places is None:
        out.reshape(block.shape)[...] = block
    else:
        out[places] = block.ravel()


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
    values = long_values(prepared)
    starts = message_groups(frame, prepared, subsets_per_message, bool(compress))
    dates = typical_dates(frame, starts, header.get("typical_datetime"))
    columns = {name: frame[name].to_numpy() for name in HEADER_DEFAULTS
               if name in frame.columns and name not in header and name != "master_version"}
    headers = message_headers(columns, template, starts, header, dates, bool(compress))
    counts = np.diff(np.r_[starts, len(frame)])
    texts, codes = _text_codes(values)
    choice = template.tables.engine_choice()
    # int32, as read_values gives descriptors: the engine reads that width without a conversion per value.
    descriptor = np.array([e.code for e in prepared.elements] or [0], dtype=np.int32)[values.element]
    written = _engine.write(*engine_arguments_of_headers(
        headers, counts, values.report_starts, descriptor, values.value, values.missing, codes, texts), **choice)
    if check:
        check_written(written, prepared.elements, values, descriptor, choice, texts, codes, starts)
    return b"".join(written)


def message_groups(frame: "pandas.DataFrame", prepared: Prepared, subsets_per_message: int | None,
                   compress: bool) -> np.ndarray:
    """The first row of each message (the next message's first row ends it):
    `subsets_per_message` rows each; by default the frame's own messages (its ``file`` and
    ``message`` columns) or one row each. Compressed messages also end where the reports'
    shape changes: a compressed message's subsets hold the same descriptors."""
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
    return np.flatnonzero(cut)


DATE_COLUMNS = ("#1#year", "#1#month", "#1#day", "#1#hour", "#1#minute", "#1#second")


def typical_dates(frame: "pandas.DataFrame", starts: np.ndarray, given: Any) -> np.ndarray:
    """Per message (its first row in `starts`), its typical time as a row of year, month,
    day, hour, minute and second: `given`, else the frame's ``typical_datetime`` at the
    message's first row, else the earliest of its reports' dates (``#1#year`` ...
    ``#1#second``; minutes and seconds 0 when not given)."""
    import pandas as pd

    if given is not None:
        return np.tile(np.array(_fields(pd.Timestamp(given)), dtype=np.int64), (len(starts), 1))
    if "typical_datetime" in frame.columns:
        stamps = pd.to_datetime(frame["typical_datetime"])
        return np.array([_fields(stamps.iloc[start]) for start in starts.tolist()], dtype=np.int64).reshape(-1, 6)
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
    earliest = np.minimum.reduceat(key, starts)
    if np.isinf(earliest).any():
        message = int(np.flatnonzero(np.isinf(earliest))[0])
        start, stop = starts[message], np.r_[starts, len(frame)][message + 1]
        raise EncodeError(f"no typical time for the message of rows {start} to {stop - 1}: its reports have no "
                          "date; give typical_datetime=")
    whole = earliest.astype(np.int64)
    return np.stack([whole // place % (10**4 if place == 10**10 else 100) for place in places], axis=1)


def _fields(stamp: Any) -> tuple[int, ...]:
    if stamp is None or stamp != stamp:   # NaT
        raise EncodeError("typical_datetime is not a time")
    return (stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second)


def message_headers(columns: dict[str, np.ndarray], template: Template, starts: np.ndarray,
                    header: dict[str, Any], dates: np.ndarray, compress: bool) -> dict[str, Any]:
    """The messages' headers for the engine, a column per field: each field from `header`, else
    the frame's column (`columns`) at each message's first row (`starts`), else its default
    (the tables version: the template's, whose tables decide it); the typical times from `dates`.
    The engine names a message by its place ("message N") when it fails."""
    messages = len(starts)
    headers: dict[str, Any] = {
        name: np.full(messages, int(header[name]) if name in header else template.version
                      if name == "master_version" else default, dtype=np.int64)
        for name, default in HEADER_DEFAULTS.items()}
    headers.update({name: values[starts].astype(np.int64) for name, values in columns.items()})
    fields = ("year", "month", "day", "hour", "minute", "second")
    headers.update(zip(fields, np.ascontiguousarray(dates.T, dtype=np.int64)))
    descriptors = list(template.descriptors)
    headers.update(compressed=np.full(messages, int(compress), dtype=np.int64), descriptors=[descriptors] * messages,
                   section1_local=[b""] * messages, section2=[None] * messages)
    return headers


def _text_codes(values: Values) -> tuple[list[str], np.ndarray]:
    """The distinct texts, and per value its text's number (-1: none)."""
    codes = np.full(len(values.value), -1, dtype=np.int32)
    present = values.text != None  # noqa: E711
    if not present.any():
        return [], codes
    import pandas as pd

    which, distinct = pd.factorize(values.text[present])
    codes[values.text_at[present]] = which
    return [str(t) for t in distinct], codes


#: The engine's kinds of what the walk writes, 0 to 3: a Table B number, a text, an associated field, an
#: operator's row (4, a 2 05 text, the walk does not write).
LAST_ELEMENT_KIND = 3


def check_written(written: list[bytes], elements: list[Element], values: Values, descriptor: np.ndarray,
                  choice: dict[str, Any], texts: list[str], codes: np.ndarray, starts: np.ndarray) -> None:
    """Decodes the written messages and compares every value with what was to be
    written: the descriptors, which are missing, the numbers as their element's scale
    rounds them, and the texts without trailing blanks (`texts`, and per value its
    text's number in `codes`; each message's first report in `starts`). The engine
    answers at once when every value agrees; otherwise (or for compressed messages, which
    it leaves) the messages are decoded into columns here, to say which value differs."""
    scales = [e.scale for e in elements]
    # Each message's first value lets the engine share the messages among its threads.
    firsts = values.report_starts[starts] if len(written) == len(starts) else None
    if _engine.reads_back(written, descriptor, values.value, values.missing, codes, values.element, texts, scales,
                          first_values=firsts, threads=os.cpu_count() or 1, **choice):
        return
    _compare_decoded(written, elements, values, descriptor, choice)


def _compare_decoded(written: list[bytes], elements: list[Element], values: Values, descriptor: np.ndarray,
                     choice: dict[str, Any]) -> None:
    """check_written's comparison of every value, from the decoded columns; raises
    EncodeError naming the first value that differs."""
    batch = _engine.decode(written, threads=os.cpu_count() or 1, **choice)
    if batch.message_errors:
        raise EncodeError(f"a written message does not read back: {batch.message_errors[0][1]}")
    written_kind = np.asarray(batch.kind) <= LAST_ELEMENT_KIND
    # Without other rows (the usual case) the decoded columns are taken as they are.
    kept = None if written_kind.all() else np.flatnonzero(written_kind)

    def read(name: str) -> np.ndarray:
        return np.asarray(getattr(batch, name)) if kept is None else np.asarray(getattr(batch, name))[kept]

    read_values = len(written_kind) if kept is None else len(kept)
    if read_values != len(descriptor) or not np.array_equal(read("descriptor"), descriptor):
        raise EncodeError(f"the written messages read back as {read_values} values, not {len(descriptor)}")
    missing, value = read("missing"), read("value")
    wrong = missing != values.missing
    # The numbers present: those that are not missing, but for the texts among them.
    numbers = ~values.missing
    numbers[values.text_at] = False
    numbers = np.flatnonzero(numbers)
    tens = 10.0 ** np.array([e.scale for e in elements], dtype=np.float64)[values.element[numbers]]
    expected = np.round(values.value[numbers] * tens) / tens
    wrong[numbers] |= np.abs(value[numbers] - expected) > 1e-9 * np.abs(expected)
    texts = values.text_at[values.text != None]  # noqa: E711
    read_texts = _texts_read(batch, texts if kept is None else kept[texts])
    wanted = values.text[values.text != None]  # noqa: E711
    wrong[texts] |= np.array([a.rstrip() != str(b).rstrip() for a, b in zip(read_texts, wanted)], dtype=bool)
    if wrong.any():
        k = int(np.flatnonzero(wrong)[0])
        row = int(np.searchsorted(values.report_starts, k, side="right")) - 1
        at_text = np.searchsorted(texts, k)
        is_text = at_text < len(texts) and texts[at_text] == k
        was = read_texts[at_text] if is_text else value[k]
        meant = wanted[at_text] if is_text else values.value[k]
        raise EncodeError(f"the written messages read back differently: value {k} ({descriptor[k]:06d}) of row "
                          f"{row} was to be {meant!r}, read back {was!r}")


def _texts_read(batch: Any, rows: np.ndarray) -> list[str]:
    """The texts the decoder read at its `rows` ("" where none)."""
    text_rows = np.asarray(batch.text_rows)
    names = list(batch.texts) + [""]
    which = np.searchsorted(text_rows, rows)
    found = which < len(text_rows)
    found[found] = text_rows[which[found]] == rows[found]
    number = np.where(found, np.asarray(batch.text_of_rows)[np.minimum(which, max(len(text_rows) - 1, 0))]
                      if len(text_rows) else -1, -1)
    return [names[n] for n in number.tolist()]

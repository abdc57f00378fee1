"""Templates: what a report of some descriptors holds, column by column.

:func:`template` expands descriptors (a sequence such as ``307080`` or a list) with the
tables into the columns a report of them has, named as :func:`quorvel.read_bufr` names
them (``#N#key``), each with its unit, scale, reference value, width, the range of
values it can hold and its code or flag table; and it says which columns a delayed
replication repeats. It is what :func:`quorvel.write_bufr` walks to write a wide table.

Units are the table's: a value is written in the unit its column shows (kelvin, pascal,
metres), and converting from another unit is the caller's.
"""

from __future__ import annotations

import csv
import functools
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, Union

import numpy as np

import _quorvel
from quorvel import bundled
from quorvel.extras import require

if TYPE_CHECKING:
    import pandas

#: Delayed replication factors the template walk writes (031011/031012, delayed
#: repetition, writes its group once and is not among them).
DELAYED_FACTORS = (31000, 31001, 31002)
FACTORS = DELAYED_FACTORS + (31011, 31012)
QUALITY_FOLLOWS = 222000
TEXT_UNIT = "CCITT IA5"


class TemplateError(ValueError):
    """Descriptors that cannot be made a template of: a descriptor the tables lack, an
    operator the wide table cannot hold."""


@dataclass(frozen=True)
class Element:
    """One Table B entry as a template writes it (operators 2 01, 2 02, 2 07 and 2 08
    already applied to its width, scale and reference value; 2 04 as its associated field)."""

    code: int
    key: str
    name: str
    unit: str
    scale: int
    reference: int
    width: int
    #: The width of the associated field (2 04 YYY) written before it, 0 for none.
    associated: int = 0

    @property
    def label(self) -> str:
        """What read_bufr names its columns after: the key, else the code as six digits."""
        return self.key or f"{self.code:06d}"

    @property
    def is_text(self) -> bool:
        return self.unit == TEXT_UNIT

    @property
    def table(self) -> str | None:
        """"code" or "flag" for an element whose values come from a table, else None."""
        unit = self.unit.lower()
        return "code" if unit.startswith("code table") else "flag" if unit.startswith("flag table") else None

    @property
    def lowest(self) -> float:
        return self.reference / 10.0**self.scale

    @property
    def highest(self) -> float:
        """The largest value the element holds: all ones in its width means missing, but
        for a replication factor (a 1-bit factor is 0 or 1)."""
        return (self.reference + 2**self.width - (1 if self.is_factor else 2)) / 10.0**self.scale

    @property
    def is_marker(self) -> bool:
        """An operator written as a row of its own (2 22 000: quality information follows)."""
        return self.code // 100000 == 2

    @property
    def is_factor(self) -> bool:
        return self.code in FACTORS

    @property
    def has_missing(self) -> bool:
        """Whether all ones in the element's width reads as missing (not for class 31, whose
        values count and qualify the others)."""
        return self.code // 1000 != 31


@dataclass
class Replication:
    """A delayed replication: the factor written before the group, and the group."""

    number: int                 # 1, 2, ... in the template's order
    factor: Element
    members: list["Node"]
    #: Labels of the group that no descriptor after it has: a row's cells of these say
    #: how many times the group is there; when there are none, all the group's labels.
    telling_labels: frozenset[str] = frozenset()


@dataclass
class Fixed:
    """A replication with its count in the descriptor."""

    count: int
    members: list["Node"]


Node = Union[Element, Replication, Fixed]


@dataclass(frozen=True)
class Column:
    """One column of a template: the element's column name with its rank, and where it repeats."""

    name: str
    element: Element
    replication: int | None     # the delayed replication that repeats it (innermost), or None


@dataclass
class Template:
    """The columns a report of `descriptors` has; see :func:`template`."""

    descriptors: tuple[int, ...]
    version: int
    nodes: list[Node]
    replications: list[Replication]
    tables: "TemplateTables" = field(repr=False)

    def columns(self, repeats: int = 1) -> list[Column]:
        """The template's columns, each delayed replication written `repeats` times."""
        out: list[Column] = []
        _columns_of(self.nodes, {}, repeats, None, out)
        return out

    @property
    def names(self) -> list[str]:
        return [c.name for c in self.columns()]

    def to_frame(self, repeats: int = 1) -> "pandas.DataFrame":
        """One row per column: name, descriptor, unit, scale, reference, width, lowest,
        highest (the range it holds), table (code or flag), entries (how many), repeated_by
        (the delayed replication repeating it: its number) and, on the factor's row, the
        factor's width."""
        pd = require("pandas", "pandas")
        rows = []
        for c in self.columns(repeats):
            e = c.element
            rows.append({"name": c.name, "descriptor": f"{e.code:06d}", "unit": e.unit, "scale": e.scale,
                         "reference": e.reference, "width": e.width,
                         "lowest": np.nan if e.is_text else e.lowest, "highest": np.nan if e.is_text else e.highest,
                         "table": e.table or "", "entries": len(self.tables.entries(e.code)) if e.table else 0,
                         "repeated_by": c.replication or 0})
        return pd.DataFrame(rows)

    def empty_frame(self, rows: int = 0, repeats: int = 1) -> "pandas.DataFrame":
        """A frame of the template's columns (each delayed replication `repeats` times),
        `rows` rows of missing cells: numbers NaN, texts None."""
        pd = require("pandas", "pandas")
        columns = {c.name: (pd.Series([None] * rows, dtype=object) if c.element.is_text else np.full(rows, np.nan))
                   for c in self.columns(repeats)}
        return pd.DataFrame(columns)

    def entries(self, name_or_code: str | int) -> dict[int, str]:
        """The code or flag table of a column (by name) or descriptor: value (a flag's
        bit number, from 1 for the leftmost) -> meaning."""
        code = name_or_code if isinstance(name_or_code, int) else self._element_named(name_or_code).code
        return {low: text for low, high, text in self.tables.entries(code) if low == high}

    def _element_named(self, name: str) -> Element:
        label = name.split("#", 2)[-1]
        for c in self.columns():
            if c.element.label == label:
                return c.element
        raise KeyError(name)

    def __repr__(self) -> str:
        head = f"Template({', '.join(f'{d:06d}' for d in self.descriptors)}; tables version {self.version}; " \
               f"{len(self.columns())} columns, {len(self.replications)} delayed replications)"
        return head + "\n" + self.text()

    def text(self) -> str:
        """The template as a table, one line per column; a delayed replication's columns
        are marked with its number, and its factor's line says its width."""
        lines = [f"{'name':<52} {'code':<6} {'unit':<12} {'scale':>5} {'reference':>11} {'width':>5}  "
                 f"{'range':<24} {'table':<10} repeats"]
        for c in self.columns():
            e = c.element
            note = f"[{c.replication}]" if c.replication else ""
            span = f"{e.width // 8} characters" if e.is_text else f"{e.lowest:g} to {e.highest:g}"
            table = f"{e.table} ({len(self.tables.entries(e.code))})" if e.table else ""
            lines.append(f"{c.name:<52} {e.code:06d} {e.unit:<12} {e.scale:>5} {e.reference:>11} {e.width:>5}  "
                         f"{span:<24} {table:<10} {note}".rstrip())
        for r in self.replications:
            lines.append(f"[{r.number}] delayed replication: factor {r.factor.code:06d} ({r.factor.width} bits), "
                         f"its group's cells say the count when its factor column is not filled")
        return "\n".join(lines)


def _columns_of(nodes: list[Node], ranks: dict[str, int], repeats: int, inside: int | None,
                out: list[Column]) -> None:
    for node in nodes:
        if isinstance(node, Element):
            if not node.is_marker:
                out.append(Column(next_name(ranks, node.label), node, inside))
        elif isinstance(node, Fixed):
            for _ in range(node.count):
                _columns_of(node.members, ranks, repeats, inside, out)
        else:
            out.append(Column(next_name(ranks, node.factor.label), node.factor, inside))
            for _ in range(repeats):
                _columns_of(node.members, ranks, repeats, node.number, out)


def next_name(ranks: dict[str, int], label: str) -> str:
    """The column name of the next occurrence of `label` in a report (ranks counted in `ranks`)."""
    rank = ranks.get(label, 0) + 1
    ranks[label] = rank
    return f"#{rank}#{label}"


def template(descriptors: int | str | Iterable[int | str], *, version: int | None = None,
             tables: _quorvel.TableSet | None = None,
             definitions: str | os.PathLike | None = None) -> Template:
    """The template of `descriptors`: one descriptor (``307080``, ``"307080"``) or a list.

    Tables: ``version`` chooses a bundled WMO master table version (default: the newest
    bundled); ``tables`` gives a TableSet; ``definitions`` an ecCodes definitions root
    (its WMO tables of ``version``). Code and flag tables are the bundled newest ones.

    Associated fields (2 04 YYY) have no columns: they are written 0. 2 22 000 (quality
    information follows) is taken with its bitmap and quality values, which are plain
    elements. Raises TemplateError for a descriptor the tables lack or an operator a wide
    table cannot hold (values marked by a bitmap, 2 23 to 2 37, new reference values,
    2 05 characters, delayed repetition)."""
    codes = tuple(_code(d) for d in ([descriptors] if isinstance(descriptors, (int, str)) else descriptors))
    if not codes:
        raise TemplateError("a template needs at least one descriptor")
    chosen = bundled.newest_version() if version is None else int(version)
    lookup = TemplateTables.of(chosen, tables, definitions)
    replications: list[Replication] = []
    nodes = _Expansion(lookup, replications).nodes(list(codes))
    _mark_telling_labels(nodes, [])
    return Template(codes, chosen, nodes, replications, lookup)


def _code(descriptor: int | str) -> int:
    text = str(descriptor).strip()
    if not text.isdigit() or len(text) > 6:
        raise TemplateError(f"{descriptor!r} is not a descriptor (six digits FXXYYY)")
    return int(text)


class _Expansion:
    """Descriptors into template nodes, with the operators that change elements applied."""

    def __init__(self, tables: "TemplateTables", replications: list[Replication]):
        self.tables = tables
        self.replications = replications
        self.width_change = self.scale_change = self.text_width = 0
        self.scale_and_reference = 0   # 2 07 YYY
        self.associated = 0            # 2 04 YYY

    def nodes(self, codes: list[int], within: tuple[int, ...] = ()) -> list[Node]:
        out: list[Node] = []
        i = 0
        while i < len(codes):
            code = codes[i]
            f, x, y = code // 100000, code // 1000 % 100, code % 1000
            i += 1
            if f == 0:
                out.append(self.element(code, within))
            elif f == 3:
                members = self.tables.sequence(code)
                if members is None:
                    raise TemplateError(f"the tables (version {self.tables.version}) have no sequence {code:06d}"
                                        + _within(within))
                if code in within:
                    raise TemplateError(f"sequence {code:06d} holds itself")
                out.extend(self.nodes(list(members), within + (code,)))
            elif code == QUALITY_FOLLOWS:   # what follows is plain elements: its bitmap and the quality values
                out.append(Element(code, "", "quality information follows", "", 0, 0, 0))
            elif f == 2:
                self.operator(code, x, y, within)
            else:
                if y == 0:
                    if i >= len(codes) or codes[i] not in DELAYED_FACTORS:
                        found = f"{codes[i]:06d}" if i < len(codes) else "nothing"
                        raise TemplateError(f"delayed replication {code:06d} is followed by {found}, not a "
                                            f"factor ({', '.join(f'{d:06d}' for d in DELAYED_FACTORS)})"
                                            + _within(within))
                    factor = self.element(codes[i], within)
                    i += 1
                    replication = Replication(len(self.replications) + 1, factor, [])
                    self.replications.append(replication)
                    replication.members = self.nodes(codes[i:i + x], within)
                    out.append(replication)
                else:
                    out.append(Fixed(y, self.nodes(codes[i:i + x], within)))
                if i + x > len(codes):
                    raise TemplateError(f"replication {code:06d} needs {x} descriptors after it" + _within(within))
                i += x
        return out

    def element(self, code: int, within: tuple[int, ...]) -> Element:
        element = self.tables.element(code)
        if element is None:
            raise TemplateError(f"the tables (version {self.tables.version}) have no element {code:06d}"
                                + _within(within))
        if self.associated and code // 1000 != 31:   # class 31 elements have no associated field
            element = replace(element, associated=self.associated)
        if element.is_text:
            return replace(element, width=self.text_width * 8) if self.text_width else element
        if element.table:
            return element
        y = self.scale_and_reference   # 2 07 YYY: YYY more decimals, and the width to hold them
        return replace(element, width=element.width + self.width_change + (10 * y + 2) // 3,
                       scale=element.scale + self.scale_change + y, reference=element.reference * 10**y)

    def operator(self, code: int, x: int, y: int, within: tuple[int, ...]) -> None:
        if x == 1:
            self.width_change = y - 128 if y else 0
        elif x == 2:
            self.scale_change = y - 128 if y else 0
        elif x == 7:
            self.scale_and_reference = y
        elif x == 8:
            self.text_width = y
        elif x == 4:
            self.associated = y
        else:
            raise TemplateError(f"operator {code:06d} cannot be written from a wide table (templates take "
                                "elements, sequences, replications and 2 01, 2 02, 2 04, 2 07, 2 08, 2 22 000)"
                                + _within(within))


def _within(within: tuple[int, ...]) -> str:
    return f" (in {' in '.join(f'{c:06d}' for c in reversed(within))})" if within else ""


def _labels(nodes: Sequence[Node]) -> set[str]:
    out: set[str] = set()
    for node in nodes:
        if isinstance(node, Element):
            if not node.is_marker:
                out.add(node.label)
        else:
            if isinstance(node, Replication):
                out.add(node.factor.label)
            out |= _labels(node.members)
    return out


def _mark_telling_labels(nodes: list[Node], after: list[Node]) -> None:
    """Sets each delayed replication's telling labels: its group's labels that nothing after
    the group has (those after it in its own list, and `after`: what follows that list)."""
    for i, node in enumerate(nodes):
        if isinstance(node, Element):
            continue
        rest = nodes[i + 1:] + after
        if isinstance(node, Replication):
            own = _labels(node.members)
            node.telling_labels = frozenset(own - _labels(rest)) or frozenset(own)
        _mark_telling_labels(node.members, rest)


class TemplateTables:
    """Elements, sequences and code tables for one template."""

    def __init__(self, version: int, tables: _quorvel.TableSet | None, definitions: str | None = None):
        self.version = version
        self._tables = tables
        self.definitions = definitions

    def engine_choice(self) -> dict[str, Any]:
        """The engine's table arguments for writing and reading back with these tables."""
        if self.definitions is not None:
            return {"definitions": self.definitions}
        if self._tables is not None:
            return {"tables": self._tables}
        return dict(bundled.engine_choice())

    @classmethod
    def of(cls, version: int, tables: _quorvel.TableSet | None,
           definitions: str | os.PathLike | None) -> "TemplateTables":
        if tables is None and definitions is not None:
            directory = os.path.join(os.fspath(definitions), "bufr", "tables", "0", "wmo", str(version))
            return cls(version, _quorvel.TableSet.from_eccodes(directory), os.fspath(definitions))
        if tables is None:
            oldest, newest = bundled.version_range()
            if not oldest <= version <= newest:
                raise TemplateError(f"no bundled tables of version {version}: they are {oldest} to {newest}")
        return cls(version, tables)

    def element(self, code: int) -> Element | None:
        if self._tables is None:
            return _bundled_elements(self.version).get(code)
        found = self._tables.get_element(code)
        if found is None:
            return None
        return Element(code, found.abbreviation or "", found.name, found.unit, found.scale, found.reference,
                       found.width)

    def sequence(self, code: int) -> tuple[int, ...] | None:
        if self._tables is None:
            return _bundled_sequences(self.version).get(code)
        found = self._tables.get_sequence(code)
        return None if found is None else tuple(found.members)

    def entries(self, code: int) -> list[tuple[int, int, str]]:
        """The code or flag table of `code`: (lowest, highest, meaning) per entry (a range
        where the table gives one, as 10-19), or [] where none is bundled."""
        return _code_tables().get(code, [])


def _tsv_rows(name: str) -> Iterable[list[str]]:
    with (bundled.VERSIONS_DIR / name).open(encoding="utf-8", newline="") as f:
        rows = csv.reader(f, delimiter="\t")
        next(rows)
        yield from rows


@functools.lru_cache(maxsize=4)
def _bundled_elements(version: int) -> dict[int, Element]:
    out = {}
    for first, last, code, key, _type, name, unit, scale, reference, width in _tsv_rows("elements.tsv"):
        if int(first) <= version <= int(last):
            out[int(code)] = Element(int(code), key, name, unit, int(scale), int(reference), int(width))
    return out


@functools.lru_cache(maxsize=4)
def _bundled_sequences(version: int) -> dict[int, tuple[int, ...]]:
    return {int(code): tuple(int(m) for m in members.split())
            for first, last, code, members in _tsv_rows("sequences.tsv") if int(first) <= version <= int(last)}


@functools.lru_cache(maxsize=1)
def _code_tables() -> dict[int, list[tuple[int, int, str]]]:
    """The bundled code and flag tables: per descriptor, its entries. Entries the table
    reserves (but not those kept for local use) are left out: a value is not to use them."""
    out: dict[int, list[tuple[int, int, str]]] = {}
    for path in sorted(bundled.WMO_TABLES_DIR.glob("BUFRCREX_CodeFlag_en_*.csv")):
        with path.open(encoding="utf-8-sig", newline="") as f:
            for row in csv.DictReader(f):
                figure, meaning = (row.get("CodeFigure") or "").strip(), (row.get("EntryName_en") or "").strip()
                span = _figure_range(figure)
                if span is None or (meaning.lower().startswith(("reserved", "not used")) and
                                    "local" not in meaning.lower()):
                    continue
                out.setdefault(int(row["FXY"]), []).append((span[0], span[1], meaning))
    return out


def _figure_range(figure: str) -> tuple[int, int] | None:
    """"12" -> (12, 12); "10-19" -> (10, 19); anything else (headings, "All 7") -> None."""
    parts = figure.replace("–", "-").split("-")
    if len(parts) in (1, 2) and all(p.strip().isdigit() for p in parts):
        return int(parts[0]), int(parts[-1])
    return None


def allowed_codes(tables: TemplateTables, code: int) -> np.ndarray | None:
    """The values a code table's element may take, sorted; None when no table is bundled."""
    entries = tables.entries(code)
    if not entries:
        return None
    return np.unique(np.concatenate([np.arange(low, high + 1) for low, high, _ in entries]))


def defined_flag_bits(tables: TemplateTables, element: Element) -> int | None:
    """The bits a flag table defines, as a mask of the element's width; None when no table is bundled.
    Bit N of the table (from 1) is the N-th from the left of the width; the rightmost bit
    is set only for all-ones (missing)."""
    entries = tables.entries(element.code)
    if not entries:
        return None
    mask = 0
    for low, high, _ in entries:
        for bit in range(low, high + 1):
            if 1 <= bit < element.width:
                mask |= 1 << (element.width - bit)
    return mask

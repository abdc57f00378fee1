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

import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

import numpy as np

import _quorvel
from quorvel import _engine, bundled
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
        if isinstance(rows, bool) or not isinstance(rows, (int, np.integer)) or rows < 0:
            raise ValueError(f"rows must be a whole number of 0 or more, not {rows!r}")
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
    (its WMO tables of ``version``). Code and flag tables are those the tables bring, as
    :func:`quorvel.read_values` shows their meanings.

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
    nodes = _nodes_of(lookup.records(codes), replications)
    _mark_telling_labels(nodes, [])
    return Template(codes, chosen, nodes, replications, lookup)


def _code(descriptor: int | str) -> int:
    text = str(descriptor).strip()
    if not text.isdigit() or len(text) > 6:
        raise TemplateError(f"{descriptor!r} is not a descriptor (six digits FXXYYY)")
    return int(text)


def _nodes_of(records: list[tuple[str, int, str, str, str, int, int, int]],
              replications: list[Replication]) -> list[Node]:
    """The template's nodes from the descriptor walk's records: a factor opens its delayed
    replication's group, which its "end" record closes; an associated field's width goes
    with the element after it. A fixed replication's repetitions come one after another."""
    groups: list[list[Node]] = [[]]
    opened: list[Replication] = []
    associated = 0
    for kind, code, key, name, unit, scale, reference, width in records:
        if kind == "associated":
            associated = width
        elif kind == "marker":
            groups[-1].append(Element(code, "", "quality information follows", "", 0, 0, 0))
        elif kind == "end":
            opened.pop().members = groups.pop()
        else:
            element = Element(code, key, name, unit, scale, reference, width, associated)
            associated = 0
            if kind == "factor":
                replication = Replication(len(replications) + 1, element, [])
                replications.append(replication)
                groups[-1].append(replication)
                opened.append(replication)
                groups.append([])
            else:
                groups[-1].append(element)
    return groups[0]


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
    """The tables of one template: the engine's table arguments and the version chosen."""

    def __init__(self, version: int, tables: _quorvel.TableSet | None, definitions: str | None = None):
        self.version = version
        self._tables = tables
        self.definitions = definitions
        self._entries: dict[int, list[tuple[int, int, str]]] = {}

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

    def records(self, codes: Sequence[int]) -> list[tuple[str, int, str, str, str, int, int, int]]:
        """What the descriptor walk lists of `codes` (see _engine.template_records)."""
        try:
            return _engine.template_records(list(codes), master_version=self.version, **self.engine_choice())
        except ValueError as error:
            raise TemplateError(f"{error} (tables version {self.version})") from None

    def element(self, code: int) -> Element | None:
        """The Table B entry of `code` as a template writes it; None where the tables lack it."""
        try:
            found = _nodes_of(self.records([code]), [])
        except TemplateError:
            return None
        return found[0] if found and isinstance(found[0], Element) else None

    def entries(self, code: int) -> list[tuple[int, int, str]]:
        """The code or flag table of `code`: (lowest, highest, meaning) per entry (a range
        where the table gives one, as 10-19), or [] where the tables have none. Entries the
        table reserves (but not those kept for local use) are left out: a value is not to
        use them."""
        if code not in self._entries:
            entries = _engine.code_entries(code, master_version=self.version, **self.engine_choice())
            self._entries[code] = [entry for entry in entries if not _is_reserved(entry[2])]
        return self._entries[code]


def _is_reserved(meaning: str) -> bool:
    text = meaning.strip().lower()
    return text.startswith(("reserved", "not used")) and "local" not in text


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

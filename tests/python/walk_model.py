"""What a message made from a descriptor list must decode to, in either walk.

The model walks a descriptor list once by the decoding rules (operators, associated
fields, replication, sequences, bitmaps) and draws every value it meets from a
Hypothesis `data` object. Each value read is a column: one cell per subset. From the
columns it writes section 4 both ways, uncompressed (subset after subset) and
compressed (column after column), and lists the values each decode must give.

The walks differ only where the decoding rules say they do (README and the decoding
tests): a delayed replication factor outside class 31 has an associated field in
uncompressed data only; a compressed factor, and a data-present indicator, is the
same in every subset; a missing compressed value reports the column's base as raw
(an uncompressed one its all-ones field); text values are numbered subset by subset
when uncompressed and column by column when compressed.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from hypothesis import assume, strategies as st

from bufr_builder import BitWriter, put_compressed_numbers, put_compressed_texts


@dataclass(frozen=True)
class Element:
    code: int
    name: str
    unit: str
    scale: int
    reference: int
    width: int

    @property
    def is_text(self) -> bool:
        return self.unit == "CCITT IA5"

    def table_line(self) -> str:
        kind = "string" if self.is_text else "long"
        return f"{self.code:06d}|e{self.code}|{kind}|{self.name}|{self.unit}|{self.scale}|{self.reference}|{self.width}"


ELEMENTS = {e.code: e for e in [
    Element(1001, "WMO block number", "Numeric", 0, 0, 7),
    Element(12101, "Air temperature", "K", 2, 0, 16),
    Element(12001, "Temperature", "K", 1, -50, 12),
    Element(10004, "Pressure", "Pa", -1, 0, 14),
    Element(7030, "Height of station", "m", 1, -4000, 17),
    Element(20003, "Present weather", "Code table", 0, 0, 9),
    Element(2001, "Type of station", "Code table", 0, 0, 2),
    Element(31001, "Delayed descriptor replication factor", "Numeric", 0, 0, 8),
    Element(31002, "Extended delayed descriptor replication factor", "Numeric", 0, 0, 16),
    Element(31021, "Associated field significance", "Code table", 0, 0, 6),
    Element(31031, "Data present indicator", "Flag table", 0, 0, 1),
    Element(33007, "Per cent confidence", "%", 0, 0, 7),
    Element(1015, "Station name", "CCITT IA5", 0, 0, 24),
    Element(1019, "Long station name", "CCITT IA5", 0, 0, 64),
]}

# Code-table texts, by (code, raw); all-ones raws included, as real tables have them.
MEANINGS = {
    (20003, 0): "Clear", (20003, 3): "Dust", (20003, 511): "Missing value",
    (2001, 0): "Automatic", (2001, 1): "Manned", (2001, 3): "Missing value",
    (31021, 1): "1-bit indicator of quality", (31021, 63): "Missing value",
}

SEQUENCES = {
    301001: [1001, 12101],
    301002: [202129, 12101],            # a scale change that outlives the sequence
    301003: [101000, 31001, 1015],      # delayed replication inside a sequence
}

FACTORS = [31001, 31002, 33007]
MAX_COUNT = 3


def table_files() -> tuple[list[str], list[str], dict[str, str]]:
    """element.table lines, sequence.def lines and codetables files for write_table_dir."""
    elements = [e.table_line() for e in ELEMENTS.values()]
    sequences = [f'"{code}" = [ {", ".join(f"{m:06d}" for m in members)} ]' for code, members in SEQUENCES.items()]
    tables: dict[str, str] = {}
    for (code, raw), text in sorted(MEANINGS.items()):
        tables[f"{code}.table"] = tables.get(f"{code}.table", "") + f"{raw} {raw} {text}\n"
    return elements, sequences, tables


# --- descriptor lists ----------------------------------------------------------------

def _operator(x: int, ys) -> st.SearchStrategy[int]:
    return st.sampled_from(list(ys)).map(lambda y: 200000 + x * 1000 + y)


OPERATORS = st.one_of(
    _operator(1, [0, *range(120, 141)]),     # data width -8 .. +12
    _operator(2, [0, *range(125, 132)]),     # scale -3 .. +3
    _operator(4, range(0, 11)),              # associated fields of 0 .. 10 bits
    _operator(6, range(0, 41)),              # width of the next element
    _operator(7, range(0, 4)),               # scale, reference and width together
    _operator(8, range(0, 11)),              # text width
    _operator(5, range(1, 5)),               # signify character
    st.sampled_from([222000, 222001, 224000, 241001, 243001, 262000,              # markers, ignored operators
                     223255, 224255, 225255, 232255, 235000, 237000, 237255]),   # bitmap use and cancelling
)

# A bitmap is defined after 2 36 000, or directly after an operator that takes one.
BITMAP_OPERATORS = st.sampled_from([236000, 222000, 223000, 224000, 225000, 232000])
BITMAP_DEFINITIONS = st.one_of(
    st.tuples(BITMAP_OPERATORS, st.integers(1, 4)).map(lambda t: [t[0], 101000 + t[1], 31031]),
    BITMAP_OPERATORS.map(lambda op: [op, 101000, 31001, 31031]),
)

# A bitmap with its uses right after it, so that uses, reuses and cancels meet a bitmap often.
BITMAP_USES = st.tuples(
    BITMAP_DEFINITIONS,
    st.lists(st.sampled_from([223255, 224255, 225255, 232255, 235000, 237000, 237255, 223000]), min_size=1, max_size=5),
).map(lambda t: t[0] + t[1])

LEAVES = st.one_of(
    st.sampled_from(sorted(ELEMENTS)).map(lambda c: [c]),
    OPERATORS.map(lambda c: [c]),
    st.sampled_from(sorted(SEQUENCES)).map(lambda c: [c]),
    BITMAP_DEFINITIONS,
    BITMAP_USES,
)


def _flat(lists) -> list[int]:
    return [code for item in lists for code in item]


def _replications(inner):
    group = st.lists(inner, min_size=1, max_size=3).map(_flat).filter(lambda g: len(g) <= 63)
    fixed = st.tuples(group, st.integers(1, 3)).map(lambda t: [100000 + len(t[0]) * 1000 + t[1], *t[0]])
    delayed = st.tuples(group, st.sampled_from(FACTORS)).map(lambda t: [100000 + len(t[0]) * 1000, t[1], *t[0]])
    return fixed | delayed


DESCRIPTOR_LISTS = st.lists(st.recursive(LEAVES, _replications, max_leaves=10), min_size=1, max_size=8).map(_flat)


# --- the walk ----------------------------------------------------------------------------

class ExpectedFailure(Exception):
    """The decoders must fail with this text."""


@dataclass
class Column:
    kind: str                   # "number", "text" or "marker"
    code: int
    name: str
    width: int = 0              # bits of each cell (R0 in compressed data)
    reference: int = 0
    scale: int = 0
    missing_allowed: bool = False
    cells: list = field(default_factory=list)   # numbers: raw or None (missing); texts: field octets
    uncompressed_only: bool = False
    base: int | None = None     # R0, once written compressed
    text_column: int = 0        # compressed numbering of text columns


def is_class31(code: int) -> bool:
    return 31000 <= code % 100000 <= 31999


def power_of_ten(scale: int) -> float:
    # Exponentiation by squaring on doubles, the division last: the decoder's rounding.
    exponent, base, result = abs(scale), 10.0, 1.0
    while exponent:
        if exponent & 1:
            result *= base
        base *= base
        exponent >>= 1
    return 1.0 / result if scale < 0 else result


def scaled(reference: int, raw: int, scale: int) -> float:
    return float(reference + raw) / power_of_ten(scale)


def wrap64(value: int) -> int:
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >= 1 << 63 else value


def replication_count(value: float | None) -> int:
    if value is None or not value > 0:
        return 0
    return min(int(value), 2**64 - 1)


def ia5_text(octets: bytes) -> str | None:
    if all(b == 0xFF for b in octets):
        return None
    return "".join(chr(b) if b < 0x80 else "?" for b in octets).rstrip(" \0\t\n\x0b\x0c\r")


TEXT_OCTETS = [b"A", b"z", b"7", b"-", b" ", b"\0", b"\t", b"\n", b"\x0b", b"\x0c", b"\r", b"\x1f", b"\x80", b"\xc4",
               b"\xff"]


class WalkModel:
    def __init__(self, data, subsets: int):
        self.draw = data.draw
        self.n = subsets
        self.columns: list[Column] = []
        self.width_change = 0
        self.scale_change = 0
        self.reference_multiplier = 1
        self.width_override: int | None = None
        self.text_width: int | None = None
        self.associated_width = 0
        self.collecting_bitmap = False
        self.bitmap_may_follow = False
        self.reference_end: int | None = None
        self.bitmap: list[int] = []
        self.bitmap_cursor = 0
        self.bitmap_anchor = 0
        self.history: list[Element] = []
        self.features: set[str] = set()   # what the list exercised, for the test's statistics

    # values -------------------------------------------------------------------------

    def draw_raws(self, width: int, missing_allowed: bool, uniform: bool = False) -> list[int | None]:
        top = (1 << width) - 1
        if missing_allowed and width == 0:
            return [None] * self.n        # zero bits outside class 31: always missing
        highest = top - 1 if missing_allowed else top

        def one():
            if missing_allowed and self.draw(st.integers(0, 5)) == 0:
                return None
            return self.draw(st.one_of(st.integers(0, highest), st.sampled_from([0, highest])))

        if uniform or self.draw(st.booleans()):
            return [one()] * self.n
        return [one() for _ in range(self.n)]

    def draw_texts(self, octets: int) -> list[bytes]:
        def one():
            if self.draw(st.integers(0, 5)) == 0:
                return b"\xff" * octets   # missing
            return b"".join(self.draw(st.lists(st.sampled_from(TEXT_OCTETS), min_size=octets, max_size=octets)))

        if self.draw(st.booleans()):
            return [one()] * self.n
        return [one() for _ in range(self.n)]

    def factor_raws(self, width: int, reference: int, scale: int, missing_allowed: bool) -> list[int | None]:
        """The same factor in every subset, giving a small count."""
        top = (1 << width) - 1
        highest = top - 1 if missing_allowed else top
        if missing_allowed and (width == 0 or self.draw(st.integers(0, 5)) == 0):
            return [None] * self.n
        wanted = self.draw(st.integers(0, MAX_COUNT))
        p = power_of_ten(scale)
        for count in [wanted, *range(MAX_COUNT + 1)]:
            guess = round(count * p - reference)
            for raw in range(guess - 1, guess + 2):
                if 0 <= raw <= highest and replication_count(scaled(reference, raw, scale)) == count:
                    return [raw] * self.n
        assume(False)  # no small count under these operators
        return []

    # reading --------------------------------------------------------------------------

    def numeric_parameters(self, element: Element, difference: bool) -> tuple[int, int, int]:
        if not difference and element.unit.upper() in ("CODE TABLE", "FLAG TABLE"):
            # Code and flag tables keep their Table B width, scale and reference
            # under 2 01, 2 02 and 2 07; only 2 06 gives another width.
            width = element.width if self.width_override is None else self.width_override
            return width, element.reference, element.scale
        if difference:
            # 2 25 255: one more bit, around a reference of -(2^width).
            width = element.width + 1
            reference = wrap64(-(1 << element.width) * self.reference_multiplier)
        else:
            width = element.width
            reference = wrap64(element.reference * self.reference_multiplier)
        if self.width_override is not None:
            width = self.width_override
        else:
            width = max(0, width + self.width_change)
        return width, reference, element.scale + self.scale_change

    def read_value(self, element: Element, difference: bool = False, factor: bool = False,
                   uniform: bool = False) -> Column:
        if element.is_text:
            width = self.text_width if self.text_width is not None else element.width
            column = Column("text", element.code, element.name, width, cells=self.draw_texts(width // 8))
        else:
            width, reference, scale = self.numeric_parameters(element, difference)
            missing_allowed = not is_class31(element.code)
            raws = (self.factor_raws(width, reference, scale, missing_allowed) if factor
                    else self.draw_raws(width, missing_allowed, uniform))
            column = Column("number", element.code, element.name, width, reference, scale, missing_allowed, raws)
        self.columns.append(column)
        return column

    def read_associated(self, uncompressed_only: bool = False) -> None:
        width = self.associated_width
        self.columns.append(Column("number", 999999, "associatedField", width, cells=self.draw_raws(width, False),
                                   uncompressed_only=uncompressed_only))

    def append_marker(self, code: int) -> None:
        self.columns.append(Column("marker", code, "operator", cells=[None] * self.n))

    # the walk -------------------------------------------------------------------------

    def walk(self, descriptors: list[int]) -> None:
        i = 0
        while i < len(descriptors):
            code = descriptors[i]
            f, x, y = code // 100000, code // 1000 % 100, code % 1000
            if f == 0:
                self.element(code)
                i += 1
            elif f == 1:
                group = descriptors[i + 2: i + 2 + x] if y == 0 else descriptors[i + 1: i + 1 + x]
                if y == 0:
                    self.delayed_replication(descriptors[i + 1], group)
                    i += x + 2
                else:
                    for _ in range(y):
                        self.walk(group)
                    i += x + 1
            elif f == 2:
                self.operator(x, y, code)
                i += 1
            else:
                self.walk(SEQUENCES[code])
                i += 1

    def element(self, code: int) -> None:
        element = ELEMENTS[code]
        if not is_class31(code) and self.associated_width:
            self.read_associated()
        if code != 31031:
            self.end_bitmap_definition()
        elif not self.collecting_bitmap and self.bitmap_may_follow:
            self.start_bitmap(self.reference_end)
            self.features.add("bitmap right after its operator")
        indicator = code == 31031 and self.collecting_bitmap
        # A compressed bitmap is the first subset's: indicators are kept equal in all subsets.
        column = self.read_value(element, uniform=indicator)
        self.width_override = None
        if indicator:
            self.bitmap.append(min(255, max(0, int(scaled(column.reference, column.cells[0], column.scale)))))
        else:
            self.history.append(element)

    def delayed_replication(self, factor_code: int, group: list[int]) -> None:
        factor = ELEMENTS[factor_code]
        if not is_class31(factor_code) and self.associated_width:
            self.read_associated(uncompressed_only=True)
            self.features.add("associated field before a factor")
        column = self.read_value(factor, factor=True)
        raw = column.cells[0]
        count = 0 if raw is None else replication_count(scaled(column.reference, raw, column.scale))
        self.history.append(factor)
        self.features.add(f"delayed replication x{count}")
        for _ in range(count):
            self.walk(group)

    def operator(self, x: int, y: int, code: int) -> None:
        if x == 1:
            self.width_change = y - 128 if y else 0
        elif x == 2:
            self.scale_change = y - 128 if y else 0
        elif x == 4:
            self.associated_width = y
        elif x == 5:
            self.columns.append(Column("text", code, "signifyCharacter", y * 8, cells=self.draw_texts(y)))
        elif x == 6:
            self.width_override = y
        elif x == 7:
            self.scale_change = y
            self.width_change = (10 * y + 2) // 3 if y else 0
            self.reference_multiplier = 10**y
        elif x == 8:
            self.text_width = y * 8 if y else None
        elif x in (22, 36, 62):
            if y == 0:
                if x == 22:
                    self.expect_bitmap()
                if x == 36:
                    self.start_bitmap(len(self.history))
                self.append_marker(code)
        elif x in (23, 24, 25, 32):
            if y == 0:
                self.expect_bitmap()
            if y != 255:
                self.append_marker(code)
                return
            self.end_bitmap_definition()
            if (element := self.next_bitmap_element()) is not None:
                self.features.add("difference value" if x == 25 else "marked value")
                self.read_value(element, difference=x == 25)
        elif x == 35:
            if y == 0:
                self.cancel_bitmap()
                self.reference_end = None
                self.bitmap_may_follow = False
            self.append_marker(code)
        elif x == 37:
            self.bitmap_may_follow = False
            if y == 0:
                self.bitmap_cursor = 0
            else:
                self.cancel_bitmap()
            self.append_marker(code)
        elif x in (26, 27, 29, 30, 31, 33, 34, 38, 39, 40, 41, 42):
            self.append_marker(code)

    def expect_bitmap(self) -> None:
        # Bitmaps refer back to the elements before the first such operator, until 2 35 000.
        if self.reference_end is None:
            self.reference_end = len(self.history)
        self.bitmap_may_follow = True

    def start_bitmap(self, anchor: int) -> None:
        self.collecting_bitmap, self.bitmap_may_follow = True, False
        self.bitmap, self.bitmap_cursor, self.bitmap_anchor = [], 0, anchor

    def end_bitmap_definition(self) -> None:
        self.collecting_bitmap = self.bitmap_may_follow = False

    def cancel_bitmap(self) -> None:
        self.bitmap, self.bitmap_cursor, self.bitmap_anchor = [], 0, 0

    def next_bitmap_element(self) -> Element | None:
        if self.bitmap_cursor >= len(self.bitmap):
            return None
        start = self.bitmap_anchor - len(self.bitmap) if self.bitmap_anchor >= len(self.bitmap) else 0
        for i in range(self.bitmap_cursor, len(self.bitmap)):
            self.bitmap_cursor = i + 1
            if self.bitmap[i] == 1:
                continue
            if start + i < len(self.history):
                return self.history[start + i]
            raise ExpectedFailure("csv/table parse error: bitmap reference is outside descriptor history")
        return None

    # section 4 and the expected values ---------------------------------------------------

    def uncompressed_data(self) -> bytes:
        writer = BitWriter()
        for s in range(self.n):
            for column in self.columns:
                cell = column.cells[s]
                if column.kind == "number":
                    writer.put((1 << column.width) - 1 if cell is None else cell, column.width)
                elif column.kind == "text":
                    writer.put_octets(cell)
        return writer.to_bytes()

    def compressed_data(self) -> bytes:
        writer = BitWriter()
        texts = 0
        for column in self.columns:
            if column.uncompressed_only:
                continue
            if column.kind == "number":
                column.base = put_compressed_numbers(writer, column.cells, column.width, column.missing_allowed)
            elif column.kind == "text":
                put_compressed_texts(writer, column.cells, column.width)
                column.text_column = texts
                texts += 1
        return writer.to_bytes()

    def expected(self, compressed: bool) -> list[tuple]:
        """(descriptor, name, raw, raw_value, raw_text, raw_meaning) of every value, subset after subset.
        Call compressed_data() first for the compressed expectation."""
        values = []
        text_count = 0
        for s in range(self.n):
            for column in self.columns:
                if compressed and column.uncompressed_only:
                    continue
                cell = column.cells[s]
                if column.kind == "marker":
                    values.append((column.code, "operator", 0, 0.0, None, None))
                elif column.kind == "text":
                    text_count += 1
                    index = column.text_column * self.n + s + 1 if compressed else text_count
                    values.append((column.code, column.name, None, index * 1000.0 + column.width // 8,
                                   ia5_text(cell), None))
                else:
                    if cell is None:
                        raw, value = (column.base if compressed else (1 << column.width) - 1), None
                    else:
                        raw, value = cell, scaled(column.reference, cell, column.scale)
                    values.append((column.code, column.name, raw, value, None, MEANINGS.get((column.code, raw))))
        return values


def walked(data, descriptors: list[int], subsets: int) -> WalkModel | None:
    """A model of `subsets` subsets walked over `descriptors`, or None where the walk must
    fail (for the tests that want values to decode, not the failures)."""
    model = WalkModel(data, subsets)
    try:
        model.walk(descriptors)
    except ExpectedFailure:
        return None
    return model


def decoded(values) -> list[tuple]:
    return [(v.descriptor, v.name, v.raw, v.raw_value, v.raw_text, v.raw_meaning) for v in values]


def first_difference(got: list, want: list) -> str:
    """Where two value lists part, for assertion messages."""
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f"value {i}: decoded {g}, expected {w}"
    if len(got) != len(want):
        return f"{len(got)} values decoded, {len(want)} expected; the lists part at {min(len(got), len(want))}"
    return "equal"

"""Reading rules that both walks keep, each checked in uncompressed and compressed data.

Every case here is written so that one wrong line in one walk changes its result:
the rule is shown on a message where breaking it reads different bits or gives a
different value, not only on a message where it makes no difference.
"""

import pytest

from decode_fixtures import bits, column, compressed, decode, make_tables, shown


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    return make_tables(tmp_path_factory.mktemp("tables"))


# --- associated fields and delayed replication factors ----------------------------


def test_compressed_factor_outside_class31_has_no_associated_field(tables):
    # 2 04 002 in force; the factor 0 33 007 is outside class 31. Compressed data holds
    # no associated field for a factor: the factor column comes first, then the
    # associated column of 0 01 001, then 0 01 001 itself.
    values = compressed(tables, [204002, 101000, 33007, 1001],
                        *column(1, 7), *column(3, 2), *column(4, 7), subsets=2)
    assert shown(values) == [(33007, 1.0), (999999, 3.0), (1001, 4.0)] * 2


def test_uncompressed_factor_outside_class31_has_an_associated_field(tables):
    values = decode(tables, [204002, 101000, 33007, 1001], bits((2, 2), (1, 7), (3, 2), (4, 7)))
    assert shown(values) == [(999999, 2.0), (33007, 1.0), (999999, 3.0), (1001, 4.0)]


@pytest.mark.parametrize("compress", [False, True], ids=["uncompressed", "compressed"])
def test_class31_factor_has_no_associated_field(tables, compress):
    descriptors = [204003, 101000, 31001, 1001]
    if compress:
        values = compressed(tables, descriptors, *column(1, 8), *column(5, 3), *column(9, 7), subsets=2)
    else:
        values = decode(tables, descriptors, bits((1, 8), (5, 3), (9, 7)))
    assert shown(values) == [(31001, 1.0), (999999, 5.0), (1001, 9.0)] * (2 if compress else 1)


# --- code-table meanings ------------------------------------------------------------

# 0 20 003 has meanings for 0 ("Clear") and 511 ("Missing value") in the test tables.
MEANING_CASES = [
    # subsets' raws as columns: (R0, NBINC, increments) -> meanings, raw
    pytest.param(0, 0, (), ["Clear", "Clear"], [0, 0], id="base-only"),
    pytest.param(0, 4, (0, 7), ["Clear", None], [0, 7], id="increments"),
    pytest.param(511, 0, (), ["Missing value", "Missing value"], [511, 511], id="all-missing"),
    # A missing subset in a column with increments keeps the base as raw, and the base's meaning.
    pytest.param(0, 2, (3, 1), ["Clear", None], [0, 1], id="missing-increment"),
]


@pytest.mark.parametrize("r0, nbinc, increments, meanings, raws", MEANING_CASES)
def test_compressed_columns_carry_code_table_meanings(tables, r0, nbinc, increments, meanings, raws):
    values = compressed(tables, [20003], *column(r0, 9, nbinc, increments), subsets=2)
    assert [(v.raw, v.raw_meaning) for v in values] == list(zip(raws, meanings))
    assert [v.data for v in values] == [m if m is not None else v.raw_value for m, v in zip(meanings, values)]


def test_compressed_marked_value_carries_code_table_meaning(tables):
    # A value read through a bitmap (2 23 255) is an element read like any other.
    descriptors = [20003, 236000, 101001, 31031, 223255]
    values = compressed(tables, descriptors, *column(7, 9), *column(0, 1), *column(0, 9), subsets=2)
    assert [(v.descriptor, v.data) for v in values][-1] == (20003, "Clear")


# --- bitmaps: defined, used again, cancelled -------------------------------------

def bitmap_descriptors(after):
    """Three elements, then a bitmap 0, 1, 0 over them, then `after`."""
    return [1001, 1001, 1001, 236000, 101003, 31031] + after


def bitmap_values(subsets, compress, marked):
    """Data for bitmap_descriptors: elements 1, 2, 3, bitmap 0 1 0, then `marked` 7-bit values."""
    if compress:
        fields = [*column(1, 7), *column(2, 7), *column(3, 7), *column(0, 1), *column(1, 1), *column(0, 1)]
        fields += [f for m in marked for f in column(m, 7)]
        return bits(*fields)
    one = [(1, 7), (2, 7), (3, 7), (0, 1), (1, 1), (0, 1)] + [(m, 7) for m in marked]
    return bits(*(one * subsets))


BITMAP_CASES = [
    # operators after the bitmap, values they read, what comes out after the bitmap's indicators
    pytest.param([223255, 223255, 223255], [11, 13], [(1001, 11.0), (1001, 13.0)], id="two-present-then-none"),
    pytest.param([223255, 235000, 223255], [11], [(1001, 11.0), (235000, 0.0)], id="235000-cancels"),
    pytest.param([235000, 223255], [], [(235000, 0.0)], id="235000-before-any-use"),
    pytest.param([223255, 237000, 223255], [11, 21], [(1001, 11.0), (237000, 0.0), (1001, 21.0)], id="237000-again"),
    pytest.param([223255, 237255, 223255], [11], [(1001, 11.0), (237255, 0.0)], id="237255-cancels"),
    pytest.param([223255, 235000, 237000, 223255], [11], [(1001, 11.0), (235000, 0.0), (237000, 0.0)],
                 id="237000-after-cancel-reads-nothing"),
    pytest.param([223255, 235001, 223255], [11, 13], [(1001, 11.0), (235001, 0.0), (1001, 13.0)],
                 id="235001-keeps-the-bitmap"),
]


@pytest.mark.parametrize("compress", [False, True], ids=["uncompressed", "compressed"])
@pytest.mark.parametrize("after, marked, tail", BITMAP_CASES)
def test_bitmap_use_and_cancel(tables, compress, after, marked, tail):
    subsets = 2
    values = decode(tables, bitmap_descriptors(after), bitmap_values(subsets, compress, marked),
                    subsets=subsets, compressed=compress)
    head = [(1001, 1.0), (1001, 2.0), (1001, 3.0), (236000, 0.0), (31031, 0.0), (31031, 1.0), (31031, 0.0)]
    assert shown(values) == (head + tail) * subsets


def uniform_values(subsets, compress, fields):
    """(value, width) fields, the same in every subset, written either way."""
    if compress:
        return bits(*[f for value, width in fields for f in column(value, width)])
    return bits(*(list(fields) * subsets))


HEAD = [1001, 1001, 1001]                      # elements 1, 2, 3 that bitmaps refer back to
HEAD_FIELDS = [(1, 7), (2, 7), (3, 7)]
HEAD_SHOWN = [(1001, 1.0), (1001, 2.0), (1001, 3.0)]

# A bitmap may follow 2 22/23/24/25/32 000 directly, without 2 36 000; it refers back
# to the elements before the first such operator until 2 35 000, and ends at the first
# element that is not a data-present indicator.
# (descriptors after HEAD, their (value, width) fields, what they show)
DIRECT_BITMAP_CASES = [
    pytest.param([223000, 101003, 31031, 223255, 223255],
                 [(0, 1), (1, 1), (0, 1), (11, 7), (13, 7)],
                 [(223000, 0.0), (31031, 0.0), (31031, 1.0), (31031, 0.0), (1001, 11.0), (1001, 13.0)],
                 id="after-223000"),
    pytest.param([224000, 101003, 31031, 224255],
                 [(1, 1), (1, 1), (0, 1), (13, 7)],
                 [(224000, 0.0), (31031, 1.0), (31031, 1.0), (31031, 0.0), (1001, 13.0)],
                 id="after-224000"),
    pytest.param([232000, 101000, 31001, 31031, 232255],
                 [(2, 8), (1, 1), (0, 1), (12, 7)],
                 [(232000, 0.0), (31001, 2.0), (31031, 1.0), (31031, 0.0), (1001, 12.0)],
                 id="after-232000-delayed"),
    # A difference is read one bit wider with reference -2^7.
    pytest.param([225000, 101001, 31031, 225255],
                 [(0, 1), (130, 8)],
                 [(225000, 0.0), (31031, 0.0), (1001, 2.0)],
                 id="after-225000-difference"),
    # The quality bitmap and the substitution bitmap both refer to elements 1 to 3, not
    # to the quality values read between them.
    pytest.param([222000, 101003, 31031, 101003, 33007, 223000, 101003, 31031, 223255],
                 [(0, 1), (0, 1), (0, 1), (50, 7), (60, 7), (70, 7), (1, 1), (0, 1), (1, 1), (12, 7)],
                 [(222000, 0.0), *[(31031, 0.0)] * 3, (33007, 50.0), (33007, 60.0), (33007, 70.0),
                  (223000, 0.0), (31031, 1.0), (31031, 0.0), (31031, 1.0), (1001, 12.0)],
                 id="second-bitmap-same-elements"),
    # After 2 35 000 a bitmap refers to the elements read since.
    pytest.param([222000, 101003, 31031, 235000, 33007, 223000, 101001, 31031, 223255],
                 [(0, 1), (0, 1), (0, 1), (50, 7), (0, 1), (55, 7)],
                 [(222000, 0.0), *[(31031, 0.0)] * 3, (235000, 0.0), (33007, 50.0),
                  (223000, 0.0), (31031, 0.0), (33007, 55.0)],
                 id="235000-moves-the-reference"),
    # The indicator after another element is not part of the bitmap defined before it.
    pytest.param([236000, 101003, 31031, 33007, 31031, 237000, 223255, 223255, 223255],
                 [(0, 1), (1, 1), (0, 1), (50, 7), (0, 1), (11, 7), (13, 7)],
                 [(236000, 0.0), (31031, 0.0), (31031, 1.0), (31031, 0.0), (33007, 50.0), (31031, 0.0),
                  (237000, 0.0), (1001, 11.0), (1001, 13.0)],
                 id="bitmap-ends-at-another-element"),
    # 2 37 000 reuses the bitmap defined before: an indicator after it starts no other one.
    pytest.param([236000, 101003, 31031, 223000, 237000, 31031, 223255, 223255],
                 [(0, 1), (1, 1), (0, 1), (0, 1), (11, 7), (13, 7)],
                 [(236000, 0.0), (31031, 0.0), (31031, 1.0), (31031, 0.0), (223000, 0.0), (237000, 0.0),
                  (31031, 0.0), (1001, 11.0), (1001, 13.0)],
                 id="237000-after-223000-reuses"),
]


@pytest.mark.parametrize("compress", [False, True], ids=["uncompressed", "compressed"])
@pytest.mark.parametrize("after, fields, tail", DIRECT_BITMAP_CASES)
def test_bitmap_right_after_its_operator(tables, compress, after, fields, tail):
    subsets = 2
    values = decode(tables, HEAD + after, uniform_values(subsets, compress, HEAD_FIELDS + fields),
                    subsets=subsets, compressed=compress)
    assert shown(values) == (HEAD_SHOWN + tail) * subsets


# --- text fill --------------------------------------------------------------------

TEXT_CASES = [
    pytest.param(b"AB" + bytes([c]), "AB", id=f"trailing-{c:02x}") for c in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x00)
] + [
    pytest.param(b"A\t\r\n\x0b\x0c \x00", "A", id="trailing-mixed"),
    pytest.param(b"\tAB", "\tAB", id="leading-tab-kept"),
    pytest.param(b"A\tB", "A\tB", id="inner-tab-kept"),
    pytest.param(b"AB\x08", "AB\x08", id="trailing-08-kept"),
    pytest.param(b"AB\x0e", "AB\x0e", id="trailing-0e-kept"),
    pytest.param(b"AB\x1f", "AB\x1f", id="trailing-1f-kept"),
    pytest.param(b"\x0d\x0a", "", id="only-fill"),
]


def padded(text, width):
    return text + b" " * (width - len(text))


@pytest.mark.parametrize("field, text", TEXT_CASES)
@pytest.mark.parametrize("where", ["uncompressed", "compressed-base", "compressed-increments", "signify"])
def test_text_fill_is_removed_from_the_end_only(tables, where, field, text):
    # 2 08 010: 0 01 015 is 10 characters wide.
    field = padded(field, 10)
    if where == "uncompressed":
        values = decode(tables, [208010, 1015], bits((field, 80)))
    elif where == "compressed-base":
        values = compressed(tables, [208010, 1015], (field, 80), (0, 6), subsets=2)
    elif where == "compressed-increments":
        values = compressed(tables, [208010, 1015], (b"", 80), (10, 6), (field, 80), (b"X", 80), subsets=2)
        assert values[1].raw_text == "X"
        values = values[:1]
    else:
        values = decode(tables, [205010], bits((field, 80)))
    assert values[0].raw_text == text

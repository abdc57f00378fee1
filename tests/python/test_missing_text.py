"""A text field of all one-bits is missing: `data` is None, while `raw_value` keeps
the text's index number (index x 1000 + width in octets)."""

import pytest

from decode_fixtures import bits, decode, make_tables

MISSING = b"\xff\xff\xff"


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    return make_tables(tmp_path_factory.mktemp("tables"))


def compressed_text_column(base, increment_octets=0, increments=()):
    return [(base, 24), (increment_octets, 6), *[(t, 8 * increment_octets) for t in increments]]


# (descriptors, section 4 fields, subsets, compressed, expected (data, raw_value, raw) per value)
CASES = {
    "uncompressed": ([1015], [(MISSING, 24)], 1, False, [(None, 1003.0, None)]),
    "uncompressed, beside a text": ([1015, 1015], [(b"ABC", 24), (MISSING, 24)], 1, False,
                                    [("ABC", 1003.0, None), (None, 2003.0, None)]),
    "signify character": ([205003], [(MISSING, 24)], 1, False, [(None, 1003.0, None)]),
    "compressed, base missing": ([1015], compressed_text_column(MISSING), 2, True,
                                 [(None, 1003.0, None), (None, 2003.0, None)]),
    "compressed, one subset missing": ([1015], compressed_text_column(b"ABC", 3, (b"XYZ", MISSING)), 2, True,
                                       [("XYZ", 1003.0, None), (None, 2003.0, None)]),
    # what must not change: numbers, missing numbers and code-table meanings
    "numbers": ([1001, 1002, 20003], [(5, 7), (1023, 10), (511, 9)], 1, False,
                [(5.0, 5.0, 5), (None, None, 1023), ("Missing value", None, 511)]),
}


@pytest.mark.parametrize("descriptors, fields, subsets, compressed, expected", CASES.values(), ids=CASES.keys())
def test_missing_text_has_no_data(tables, descriptors, fields, subsets, compressed, expected):
    values = decode(tables, descriptors, bits(*fields), subsets=subsets, compressed=compressed)
    assert [(v.data, v.raw_value, v.raw) for v in values] == expected
    assert all(v.raw_text is None for v in values if v.data is None)

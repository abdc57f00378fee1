"""Real messages decoded value by value against an independent decoder (ecCodes 2.28).

Comparison rules: operator markers and associated fields are left out on our
side, and rows the reference tags as operators ('op') or associated fields
('assoc') on its side; descriptors must match (the reference's 0 matches any);
numbers agree to 1e-9 relative; missing is None; texts agree after trailing
white space is removed. A class 31 value of all ones is an ordinary value here
where the reference calls it missing.
"""

import json
import math
import pathlib

import pytest

import _quorvel
from conftest import DATA

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
needs_tree = pytest.mark.skipif(not (DEFINITIONS / "bufr").is_dir(),
                                reason="ecCodes definitions (Debian libeccodes-data) not installed")
REFERENCES = sorted(DATA.glob("*/*.reference.json"))
WHITESPACE = " \t\n\r\x0b\x0c"


def our_rows(values):
    return [v for v in values if v.descriptor != 999999 and v.name != "operator"]


def reference_rows(reference):
    return [row for subset in reference["data"] for row in subset if len(row) < 3 or row[2] not in ("op", "assoc")]


def is_class31_all_ones(value):
    return 31000 <= value.descriptor % 100000 <= 31999 and value.raw is not None and (value.raw + 1) & value.raw == 0


def mismatch(ours, row):
    code, expected = row[0], row[1]
    tag = row[2] if len(row) > 2 else None
    if code not in (0, ours.descriptor):
        return f"descriptor {ours.descriptor} where the reference has {code}"
    if isinstance(expected, str) or tag in ("ia5", "chars"):
        got = None if ours.raw_text is None else ours.raw_text.rstrip(WHITESPACE)
        want = None if expected is None else expected.rstrip(WHITESPACE)
        return None if got == want else f"text {got!r} != {want!r}"
    if expected is None:
        if ours.raw_value is None or is_class31_all_ones(ours):
            return None
        return f"{ours.raw_value} where the reference is missing"
    if ours.raw_value is None:
        return f"missing where the reference has {expected}"
    return None if math.isclose(ours.raw_value, expected, rel_tol=1e-9, abs_tol=1e-12) else f"{ours.raw_value} != {expected}"


@needs_tree
@pytest.mark.parametrize("reference_path", REFERENCES, ids=[p.name.split(".")[0] for p in REFERENCES])
def test_values_match_the_reference(reference_path):
    reference = json.loads(reference_path.read_text())
    data = reference_path.with_name(reference_path.name.replace(".reference.json", ".bufr")).read_bytes()
    ours = our_rows(_quorvel.decode_values_with_definitions(data, str(DEFINITIONS)))
    theirs = reference_rows(reference)
    assert len(ours) == len(theirs)
    problems = [(i, problem) for i, (o, r) in enumerate(zip(ours, theirs)) if (problem := mismatch(o, r))]
    assert problems[:5] == []


@needs_tree
def test_short_section4_raises_not_enough_bits():
    data = (DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr").read_bytes()[616:]
    with pytest.raises(ValueError) as raised:
        _quorvel.decode_values_with_definitions(data, str(DEFINITIONS))
    assert str(raised.value) == ("csv/table parse error: not enough bits while reading section 4 at bit 568 "
                                 "for width 16 (576 bits available)")

"""Real messages decoded value by value against an independent decoder (ecCodes 2.28).

Comparison rules: every value is compared, subset by subset: operator markers
with the rows the reference tags 'op' (same code), associated fields (999999) with
its 'assoc' rows; descriptors must match (the reference's 0 matches any); numbers
agree to 1e-9 relative; missing is None; texts agree after trailing white space is
removed. A class 31 value of all ones is an ordinary value here where the reference
calls it missing.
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


def is_class31_all_ones(value):
    return 31000 <= value.descriptor % 100000 <= 31999 and value.raw is not None and (value.raw + 1) & value.raw == 0


def mismatch(ours, row):
    code, expected = row[0], row[1]
    tag = row[2] if len(row) > 2 else None
    if code not in (0, ours.descriptor):
        return f"descriptor {ours.descriptor} where the reference has {code}"
    if (tag == "op") != (ours.name == "operator"):
        return f"{ours!r} where the reference has {row}"
    if tag == "op":
        return None if ours.raw_value == 0.0 and ours.raw == 0 else f"operator marker {ours!r} is not 0"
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


def differences(ours, subsets, limit=5):
    """The first `limit` differences, each placed by subset and position; a length
    mismatch is reported first, with the first position where the two part."""
    found = []
    i = 0
    for k, subset in enumerate(subsets, start=1):
        for j, row in enumerate(subset):
            where = f"subset {k} value {j} (value {i} of the message)"
            if i >= len(ours):
                found.append(f"{where}: our values end, the reference has {row}")
                return found
            if problem := mismatch(ours[i], row):
                found.append(f"{where}: {problem}")
                if len(found) == limit:
                    return found
            i += 1
    if i < len(ours):
        found.append(f"value {i} of the message: the reference's subsets end, ours go on with {ours[i]!r}")
    return found


@needs_tree
@pytest.mark.parametrize("reference_path", REFERENCES, ids=[p.name.split(".")[0] for p in REFERENCES])
def test_values_match_the_reference(reference_path):
    reference = json.loads(reference_path.read_text())
    data = reference_path.with_name(reference_path.name.replace(".reference.json", ".bufr")).read_bytes()
    ours = _quorvel.decode_values_with_definitions(data, str(DEFINITIONS))
    subsets = reference["data"]
    expected_length = sum(len(subset) for subset in subsets)
    problems = differences(ours, subsets)
    if len(ours) != expected_length:
        problems.insert(0, f"{len(ours)} values where the reference has {expected_length}")
    assert not problems, "\n".join(problems)


def test_differences_place_a_length_mismatch_at_its_first_differing_value():
    class Value:
        def __init__(self, descriptor, raw_value, name="x"):
            self.descriptor, self.raw_value, self.name, self.raw_text, self.raw = descriptor, raw_value, name, None, 0

    ours = [Value(1001, 1.0), Value(999999, 3.0, "associatedField"), Value(1001, 2.0)]
    subsets = [[[1001, 1], [1001, 2]]]
    assert differences(ours, subsets)[0] == "subset 1 value 1 (value 1 of the message): descriptor 999999 where the reference has 1001"
    assert differences(ours[:1], [[[1001, 1]], [[222000, 0, "op"]]]) == [
        "subset 2 value 0 (value 1 of the message): our values end, the reference has [222000, 0, 'op']"]


@needs_tree
def test_short_section4_raises_not_enough_bits():
    data = (DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr").read_bytes()[616:]
    with pytest.raises(ValueError) as raised:
        _quorvel.decode_values_with_definitions(data, str(DEFINITIONS))
    assert str(raised.value) == ("csv/table parse error: not enough bits while reading section 4 at bit 568 "
                                 "for width 16 (576 bits available)")


# --- the package's bundled local tables -----------------------------------------

class Row:
    """A row of read_values as the comparison above reads a value."""

    def __init__(self, row):
        self.descriptor = int(row.descriptor)
        self.name = "operator" if row.kind == "marker" else row.name
        self.raw = int(row.raw)
        self.raw_text = row.text if row.kind == "text" else None
        self.raw_value = None if row.missing or row.kind == "text" else float(row.value)

    def __repr__(self):
        return f"Row({self.descriptor}, {self.raw_value!r}, {self.raw_text!r})"


LOCAL_REFERENCES = [p for p in REFERENCES if "local_tables" in p.name]


@pytest.mark.parametrize("reference_path", LOCAL_REFERENCES, ids=[p.name.split(".")[0] for p in LOCAL_REFERENCES])
def test_values_read_with_the_bundled_local_tables_match_the_reference(reference_path):
    import quorvel

    reference = json.loads(reference_path.read_text())
    data = reference_path.with_name(reference_path.name.replace(".reference.json", ".bufr")).read_bytes()
    frame = quorvel.read_values(data)
    ours = [Row(row) for row in frame.itertuples()]
    subsets = reference["data"]
    problems = differences(ours, subsets)
    expected_length = sum(len(subset) for subset in subsets)
    if len(ours) != expected_length:
        problems.insert(0, f"{len(ours)} values where the reference has {expected_length}")
    assert not problems, "\n".join(problems)


# Files whose messages name local descriptors of centres 98 and 78, editions 3 and 4.
LOCAL_TABLE_FILES = sorted(DATA.glob("*/*local_tables*.bufr"))
COMPARED = ["descriptor", "kind", "value", "text", "missing", "raw", "subset", "position"]


@needs_tree
@pytest.mark.parametrize("path", LOCAL_TABLE_FILES, ids=[p.stem for p in LOCAL_TABLE_FILES])
def test_bundled_local_tables_read_as_the_definitions_tree_does(path):
    import quorvel

    bundled = quorvel.read_values(path)
    tree = quorvel.read_values(path, definitions=DEFINITIONS)
    assert len(bundled) > 0
    assert bundled[COMPARED].equals(tree[COMPARED])
    # Code-table meanings of local elements come from the centre's code tables.
    local = (bundled["descriptor"] % 1000 >= 192) | ((bundled["descriptor"] // 1000) % 100 >= 48)
    assert bundled["meaning"][local].astype(object).equals(tree["meaning"][local].astype(object))

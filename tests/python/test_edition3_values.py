"""Real edition 3 messages of three centres, compressed and not, read with the bundled
tables through read_values, value by value against ecCodes' decode of the same messages
(tests/data/edition3_eccodes_values.json, written by
`tools/compare_eccodes_json.py FILE ... --write-reference`)."""

import json
import sys

import pytest

from conftest import DATA

pytest.importorskip("pandas")

import quorvel  # noqa: E402

sys.path.insert(0, str(DATA.parent.parent / "tools"))
import compare_eccodes_json as eccodes  # noqa: E402

REFERENCE = json.loads((DATA / "edition3_eccodes_values.json").read_text())

# What each file exercises; every message of each is checked.
FILES = {
    "edition3_centre74_junk_header.bufr": "centre 74, uncompressed, tables version 11, bulletin header before it",
    "edition3_compressed_op207.bufr": "centre 98, compressed, 2 07 YYY (scale, width and reference together)",
    "edition3_compressed_satellite.bufr": "centre 98, compressed satellite data, 15 subsets",
    "edition3_temp_four_messages.bufr": "centre 89, uncompressed TEMP, tables version 12, four messages",
    "edition3_version13_widths.bufr": "centre 98, uncompressed, tables version 13, whose widths differ from 45's",
    "temp_seven_messages.bufr": "centre 98, uncompressed TEMP: bitmaps right after 2 22 000 and 2 23 000, "
                                "the second read by 57 substituted values",
}
CASES = [(name, number) for name in FILES for number in range(1, len(REFERENCE[name]) + 1)]


def path_of(name):
    return next(path for path in (DATA / "pybufrkit" / name, DATA / "pdbufr" / name) if path.exists())


@pytest.mark.parametrize("name, number", CASES, ids=[f"{n}#{m}" for n, m in CASES])
def test_edition3_message_agrees_with_eccodes(name, number):
    frame = quorvel.read_values(path_of(name))
    assert set(frame["message"]) == set(range(1, len(REFERENCE[name]) + 1))
    ours = eccodes.quorvel_values(frame[frame["message"] == number])
    expected = [tuple(row) for row in REFERENCE[name][number - 1]]
    result = eccodes.compare_sequences(expected, ours, show=5)
    assert result["status"] == "agree", (FILES[name], result["detail"], result["mismatches"])
    assert len(expected) > 100


def test_version13_message_reads_wrong_with_the_newest_tables():
    """Why the version a message declares matters: the same message read with
    version 45 gives other values without any error."""
    data = (DATA / "pybufrkit" / "edition3_version13_widths.bufr").read_bytes()
    expected = [tuple(row) for row in REFERENCE["edition3_version13_widths.bufr"][0]]
    frame = quorvel.read_values(data, tables=quorvel.default_tables())
    result = eccodes.compare_sequences(expected, eccodes.quorvel_values(frame[frame["message"] == 1]))
    assert result["status"] == "differ"

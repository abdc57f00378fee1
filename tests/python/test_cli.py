"""The quorvel command line."""

import json
import pathlib
import subprocess
import sys

import pytest

from conftest import DATA


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorvel", *args], capture_output=True, text=True)


def test_info_prints_one_line_per_message():
    result = run("info", str(DATA / "pdbufr/synop_three_messages.bufr"))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3
    assert lines[1].startswith("offset=293 edition=4 length=293 centre=")
    assert "compressed=no" in lines[0]


def test_info_json_lines():
    result = run("info", "--json", str(DATA / "pybufrkit/op203_change_reference_junk_header.bufr"))
    assert result.returncode == 0, result.stderr
    (record,) = [json.loads(line) for line in result.stdout.splitlines()]
    assert record["offset"] == 37
    assert record["length"] == 459
    assert record["edition"] == 4
    assert isinstance(record["compressed"], bool)


def test_info_reads_edition_3():
    result = run("info", str(DATA / "pybufrkit/edition3_temp_four_messages.bufr"))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4
    assert all(" edition=3 " in line and "centre=89/0 tables=0:12:0" in line for line in lines)


@pytest.mark.parametrize(
    "content, text",
    [(None, "No such file or directory (os error 2)"),
     (b"junk BUFR\x00\x01\x00\x04", "section 0 at offset 5 is truncated")],
)
def test_info_errors(tmp_path, content, text):
    path = tmp_path / "input.bufr"
    if content is not None:
        path.write_bytes(content)
    result = run("info", str(path))
    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].endswith(text)


def test_decode_with_the_bundled_tables():
    result = run("decode", str(DATA / "pdbufr/synop_three_messages.bufr"))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "1:1 001125 WIGOS identifier series: 0"
    assert '1:1 001019 Long station or site name: "TROJANE - LIMOVCE"' in lines
    assert "1:1 012101 Temperature/air temperature: 280.15 K" in lines
    assert "1:1 031021 Associated field significance: 63 (Missing value)" in lines
    assert {line.split()[0] for line in lines} == {"1:1", "2:1", "3:1"}


def test_decode_json_numbers_subsets():
    result = run("decode", "--json", str(DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"))
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert sorted({r["subset"] for r in records}) == list(range(1, 13))
    first = records[0]
    assert (first["descriptor"], first["name"], first["value"], first["raw"]) == (1001, "WMO BLOCK NUMBER", 1.0, 1)  # version 13 tables, as declared


def test_decode_subsets_of_different_lengths(tmp_path):
    from bufr_builder import build_message
    from decode_fixtures import bits
    # Subset 1 repeats 0 01 001 once, subset 2 three times (0 31 001 is class 31).
    message = build_message(descriptors=[101000, 31001, 1001], subsets=2,
                            data=bits((1, 8), (5, 7), (3, 8), (6, 7), (7, 7), (8, 7)))
    path = tmp_path / "two.bufr"
    path.write_bytes(message)
    result = run("decode", str(path))
    assert result.returncode == 0, result.stderr
    assert [line.split()[0] for line in result.stdout.splitlines()] == ["1:1", "1:1", "1:2", "1:2", "1:2", "1:2"]


def test_decode_local_tables_needs_definitions():
    result = run("decode", str(DATA / "pybufrkit/local_tables_centre98.bufr"))
    assert result.returncode == 1
    assert result.stderr.strip().endswith(
        "(read with the bundled WMO tables version 13; "
        "message 1 names local tables version 101 of centre 98: try --definitions ROOT)")


# An unknown element: the error names the bundled version the message was read with
# (its own, else the oldest or newest bundled one), and suggests --definitions only
# when the message names local tables.
@pytest.mark.parametrize("master_version, local_version, ending", [
    (30, 0, "(read with the bundled WMO tables version 30)"),
    (2, 0, "(read with the bundled WMO tables version 13)"),
    (200, 0, "(read with the bundled WMO tables version 45)"),
    (30, 7, "(read with the bundled WMO tables version 30; "
            "message 1 names local tables version 7 of centre 98: try --definitions ROOT)"),
])
def test_decode_unknown_descriptor_names_the_tables(tmp_path, master_version, local_version, ending):
    from bufr_builder import build_message
    from decode_fixtures import bits

    path = tmp_path / "unknown.bufr"
    path.write_bytes(build_message(descriptors=[63255], centre=98, master_version=master_version,
                                   local_version=local_version, data=bits((1, 8))))
    result = run("decode", str(path))
    assert result.returncode == 1
    assert "descriptor 063255 was not found in Table B" in result.stderr
    assert result.stderr.strip().endswith(ending)


@pytest.mark.skipif(not pathlib.Path("/usr/share/eccodes/definitions").is_dir(), reason="no ecCodes definitions")
def test_decode_with_definitions():
    result = run("decode", "--definitions", "/usr/share/eccodes/definitions", str(DATA / "pybufrkit/local_tables_centre98.bufr"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1] == "1:1 001007 SATELLITE IDENTIFIER: 4 (METOP-2)"

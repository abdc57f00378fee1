"""The quorvel command line."""

import json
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


@pytest.mark.parametrize(
    "path, text",
    [("missing.bufr", "No such file or directory (os error 2)"),
     (str(DATA / "pybufrkit/edition3_temp.bufr"), "unsupported BUFR edition 3; only edition 4 is implemented")],
)
def test_info_errors(path, text):
    result = run("info", path)
    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].endswith(text)

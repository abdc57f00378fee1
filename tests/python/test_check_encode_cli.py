"""`quorvel check` and `quorvel encode`, run as a user runs them: the installed package in a subprocess."""

import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import quorvel
from bufr_builder import build_message
from conftest import DATA

CLEAN = DATA / "pdbufr" / "synop_multi_subset_uncompressed.bufr"
# Subset 2 of its message has a cloud layer whose vertical significance is 12: code table
# 008002 reserves 12 to 19 (ecCodes decodes the 12 too, and its table has no entry for it).
RESERVED_CODE = DATA / "pybufrkit" / "contrived_small.bufr"


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorvel", *map(str, args)], capture_output=True, text=True)


def test_check_of_a_clean_file_says_nothing_and_exits_0():
    result = run("check", CLEAN, "-q")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_check_names_file_message_subset_and_descriptor_of_a_value_outside_its_code_table():
    result = run("check", RESERVED_CODE, CLEAN, "--json")
    assert result.returncode == 1
    findings = [json.loads(line) for line in result.stdout.splitlines()]
    assert findings == [{"file": str(RESERVED_CODE), "message": 1, "subset": 2, "descriptor": 8002,
                         "problem": "verticalSignificanceSurfaceObservations: 12 is not an entry of code table "
                                    "008002"}]
    assert "1 problem in 1 of 2 files" in result.stderr


def test_check_reports_a_file_it_cannot_read_and_goes_on_with_the_others(tmp_path):
    missing = tmp_path / "gone.bufr"
    result = run("check", missing, RESERVED_CODE, "--json")
    findings = [json.loads(line) for line in result.stdout.splitlines()]
    assert findings[0] == {"file": str(missing), "message": None, "subset": None, "descriptor": None,
                           "problem": "No such file or directory (os error 2)"}
    assert [f["file"] for f in findings[1:]] == [str(RESERVED_CODE)]
    assert result.returncode == 1 and "2 problems in 2 of 2 files" in result.stderr


def test_check_where_checks_only_the_messages_chosen(tmp_path):
    # Three messages with a padding bit set, from centres 7, 98 and 7: --where was ignored.
    path = tmp_path / "three.bufr"
    path.write_bytes(b"".join(build_message(centre=centre, descriptors=[1001], data=b"\x0b") for centre in (7, 98, 7)))
    chosen = run("check", path, "--where", "centre=7", "--json")
    assert [json.loads(line)["message"] for line in chosen.stdout.splitlines()] == [1, 3]
    assert chosen.returncode == 1
    none = run("check", path, "--where", "centre=1", "-q")
    assert (none.returncode, none.stdout, none.stderr) == (0, "", "")


def test_check_has_no_errors_option_since_it_reports_every_bad_message():
    result = run("check", CLEAN, "--errors", "raise")
    assert result.returncode == 2 and "unrecognized arguments: --errors raise" in result.stderr


def with_octet(data: bytes, at: int, value: int) -> bytes:
    changed = bytearray(data)
    changed[at] = value
    return bytes(changed)


# (what is broken, how, what check says of it)
BROKEN = [
    ("month 13", lambda d: with_octet(d, 8 + 17, 13), "typical time: month 13"),
    ("cut short", lambda d: d[:-40], "message 1"),
    ("a flag bit no table defines", None, "subset 1, 002002: instrumentationForWindMeasurement: flags 0001 set "
                                          "bits [4] that table 002002 does not define"),
]


@pytest.mark.parametrize("what, breaking, said", BROKEN, ids=[b[0] for b in BROKEN])
def test_check_finds_what_is_broken(tmp_path, what, breaking, said):
    if breaking is None:   # instrumentation for wind measurement: 4 bits, of which bit 4 is not defined
        original = list(quorvel.iter_messages(DATA / "pdbufr" / "synop_edition3_three_messages.bufr"))[2].data
        values, messages = quorvel.read_values(original), quorvel.read_messages(original)
        values.loc[values["descriptor"] == 2002, ["value", "missing"]] = [1.0, False]
        broken = quorvel.write_bufr(values, messages)
    else:
        original = next(quorvel.iter_messages(CLEAN)).data
        broken = breaking(original)
    path = tmp_path / "broken.bufr"
    path.write_bytes(broken)
    result = run("check", path)
    assert result.returncode == 1 and said in result.stdout, result.stdout + result.stderr


# Section 4 of a message of one WMO block number (7 bits, here 5: 0000101; compressed, a 7-bit
# reference then an increment width of 6 bits, 0), then what follows it: (name, compressed,
# section 4's data octets, what check says of the message, or None when it is clean).
DATA_TAILS = [
    ("exact", False, b"\x0a", None),
    ("one octet rounding to even", False, b"\x0a\x00", None),
    ("a padding bit set", False, b"\x0b", "the padding bits after the data of section 4 are not all zeros"),
    ("zeros past the padding", False, b"\x0a\x00\x00",
     "section 4 holds 2 octets after the data its descriptors read (zeros; padding needs at most one)"),
    ("data no descriptor reads", False, b"\x0a\x12\x34",
     "section 4 holds 2 octets after the data its descriptors read, not all zeros"),
    ("compressed, exact", True, b"\x0a\x00", None),
    ("compressed, a padding bit set", True, b"\x0a\x01",
     "the padding bits after the data of section 4 are not all zeros"),
    ("compressed, data no descriptor reads", True, b"\x0a\x00\x00\x07",
     "section 4 holds 2 octets after the data its descriptors read, not all zeros"),
]


def test_check_reports_data_after_the_last_descriptor_and_padding_that_is_not_zeros(tmp_path):
    paths = []
    for name, compressed, data, _ in DATA_TAILS:
        paths.append(tmp_path / f"{name}.bufr")
        paths[-1].write_bytes(build_message(descriptors=[1001], compressed=compressed, data=data))
        assert quorvel.read_values(paths[-1].read_bytes())["value"].tolist() == [5.0]  # every one reads the same
    result = run("check", *paths, "--json")
    found = {json.loads(line)["file"]: json.loads(line)["problem"] for line in result.stdout.splitlines()}
    assert found == {str(path): said for path, (*_, said) in zip(paths, DATA_TAILS) if said is not None}
    assert result.returncode == 1


REPORTS = pd.DataFrame({
    "#1#blockNumber": [6, 6], "#1#stationNumber": [610, 700], "#1#stationOrSiteName": ["PAYERNE", "BERN"],
    "#1#stationType": [1, 0], "#1#year": [2024, 2024], "#1#month": [5, 5], "#1#day": [1, 1], "#1#hour": [12, 12],
    "#1#minute": [0, 0], "#1#latitude": [46.81, 46.99], "#1#longitude": [6.94, 7.46],
    "#1#airTemperature": [289.15, np.nan], "#1#pressureReducedToMeanSeaLevel": [101320.0, 101290.0],
})


def save(frame: pd.DataFrame, path):
    {".csv": lambda p: frame.to_csv(p, index=False), ".parquet": frame.to_parquet,
     ".jsonl": lambda p: frame.to_json(p, orient="records", lines=True)}[path.suffix](path)


@pytest.mark.parametrize("extension", [".csv", ".parquet", ".jsonl"])
def test_encode_writes_the_reports_of_a_table(tmp_path, extension):
    source, target = tmp_path / f"reports{extension}", tmp_path / "out.bufr"
    save(REPORTS, source)
    result = run("encode", source, "--template", "307080", "-o", target, "--subsets-per-message", 2,
                 "--centre", 215, "-q")
    assert result.returncode == 0, result.stderr
    again = quorvel.read_bufr(target)
    pd.testing.assert_frame_equal(again[REPORTS.columns], REPORTS, check_dtype=False)
    assert quorvel.read_messages(target)[["centre", "subsets", "edition"]].values.tolist() == [[215, 2, 4]]


def test_encode_writes_nothing_when_a_value_cannot_be_written_unless_told_to_write_it_missing(tmp_path):
    source, target = tmp_path / "reports.csv", tmp_path / "out.bufr"
    bad = REPORTS.assign(**{"#1#airTemperature": [289.15, 1000.0], "#1#stationType": [1, 7]})
    save(bad, source)
    result = run("encode", source, "--template", "307080", "-o", target, "-q")
    assert result.returncode == 1 and not target.exists()
    assert "2 values cannot be written" in result.stderr
    assert "row 1, #1#airTemperature: 1000.0: 0 to 655.34 K" in result.stderr
    assert "row 1, #1#stationType: 7.0: an entry of code table 002001" in result.stderr

    result = run("encode", source, "--template", "307080", "-o", target, "-q", "--errors", "missing")
    assert result.returncode == 0
    # Which values were written missing, as the refusal names them (the warning said only how many).
    assert result.stderr.splitlines()[:2] == ["quorvel: warning: 2 values written missing",
                                              "         1 in #1#airTemperature"]
    assert "row 1, #1#airTemperature: 1000.0: 0 to 655.34 K" in result.stderr
    again = quorvel.read_bufr(target)
    assert np.isnan(again["#1#airTemperature"].iloc[1]) and np.isnan(again["#1#stationType"].iloc[1])


def test_encode_refuses_a_column_the_template_lacks(tmp_path):
    source = tmp_path / "reports.csv"
    save(REPORTS.rename(columns={"#1#airTemperature": "#1#airTemp"}), source)
    result = run("encode", source, "--template", "307080", "-o", tmp_path / "out.bufr")
    assert result.returncode == 1 and "#1#airTemp (close: #1#airTemperature" in result.stderr

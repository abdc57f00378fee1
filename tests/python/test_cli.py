"""The quorvel command line, run as a user runs it: the installed package in a subprocess."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

import pytest

from conftest import DATA
from quorvel import columns

SYNOP = DATA / "pdbufr/synop_three_messages.bufr"
MULTI_SUBSET = DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"
# Message 1: edition 3 of a centre without bundled local tables; 2: good; 3: section 4 too
# short (the ends of their error texts).
MIXED = DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr"
MIXED_BAD_TEXTS = ("descriptor 301195 was not found in Table D (centre 85, sub-centre 0, local tables version 8: "
                   "read with the bundled WMO tables version 13 and no local tables; no bundled local tables for "
                   "centre 85; a definitions root of your own (definitions=, --definitions) can give other tables)",
                   "section 4 ends before the data its descriptors call for: 16 bits wanted at bit 568, 576 bits in "
                   "section 4")


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorvel", *map(str, args)], capture_output=True, text=True)


def test_version():
    from importlib.metadata import version

    result = run("--version")
    assert result.returncode == 0
    assert result.stdout.strip() == f"quorvel {version('quorvel')}"


# --- info ------------------------------------------------------------------------

def test_info_prints_one_line_per_message_naming_file_and_offset():
    result = run("info", SYNOP)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3
    assert lines[1].startswith(f"{SYNOP} offset=293 edition=4 length=293 centre=")
    assert "compressed=no" in lines[0]
    assert result.stderr == ""


def test_info_json_lines():
    path = DATA / "pybufrkit/op203_change_reference_junk_header.bufr"
    result = run("info", "--json", path)
    assert result.returncode == 0, result.stderr
    (record,) = [json.loads(line) for line in result.stdout.splitlines()]
    assert record["file"] == str(path)
    assert record["offset"] == 37
    assert record["length"] == 459
    assert record["edition"] == 4
    assert isinstance(record["compressed"], bool)


def test_info_reads_edition_3():
    result = run("info", DATA / "pybufrkit/edition3_temp_four_messages.bufr")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4
    assert all(" edition=3 " in line and "centre=89/0 tables=0:12:0" in line for line in lines)


@pytest.mark.parametrize(
    "content, text",
    [(None, "{path}: No such file or directory (os error 2)"),
     (b"junk BUFR\x00\x01\x00\x04", "{path}: message 1 at offset 5 (edition 4): section 0 at offset 5 is truncated"),
     (b"", "no BUFR message found in {path}"),
     (b"no marker in here at all\n" * 40, "no BUFR message found in {path}")],
    ids=["missing", "truncated", "empty", "no-marker"],
)
def test_info_errors(tmp_path, content, text):
    path = tmp_path / "input.bufr"
    if content is not None:
        path.write_bytes(content)
    result = run("info", path)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == ["quorvel: " + text.format(path=path)]


def test_sources_directories_recursive_sorted_and_stdin(tmp_path):
    (tmp_path / "b" / "inner").mkdir(parents=True)
    shutil.copy(SYNOP, tmp_path / "b" / "inner" / "z.bufr")
    shutil.copy(MULTI_SUBSET, tmp_path / "b" / "a.bufr")
    with open(SYNOP, "rb") as stdin:
        result = subprocess.run([sys.executable, "-m", "quorvel", "info", str(tmp_path / "b"), "-"],
                                capture_output=True, stdin=stdin)
    assert result.returncode == 0, result.stderr
    names = [line.split(b" offset=")[0].decode() for line in result.stdout.splitlines()]
    assert names == [str(tmp_path / "b" / "a.bufr")] + [str(tmp_path / "b" / "inner" / "z.bufr")] * 3 + ["<stdin>"] * 3


# --- errors, summaries and exit status -------------------------------------------

def test_errors_raise_stops_at_the_first_bad_message_after_printing_the_good_ones():
    result = run("decode", SYNOP, MIXED, MULTI_SUBSET)
    assert result.returncode == 1
    files = {line.split(" offset=")[0] for line in result.stdout.splitlines()}
    assert files == {str(SYNOP)}
    assert result.stderr.splitlines() == [
        f"quorvel: {MIXED}: message 1 at offset 0 (edition 3): {MIXED_BAD_TEXTS[0]}"]


@pytest.mark.parametrize("mode", ["skip", "warn"])
def test_errors_skip_and_warn_decode_the_rest_and_summarize(mode):
    result = run("decode", "--errors", mode, SYNOP, MIXED, MULTI_SUBSET)
    assert result.returncode == 1
    prefixes = {line.split(" ")[0] + " " + line.split(" ")[1] for line in result.stdout.splitlines()}
    assert prefixes == {f"{SYNOP} offset=0", f"{SYNOP} offset=293", f"{SYNOP} offset=586", f"{MIXED} offset=522",
                        f"{MULTI_SUBSET} offset=0"}
    lines = result.stderr.splitlines()
    warnings = [line for line in lines if line.startswith("quorvel: warning: ")]
    assert len(warnings) == (2 if mode == "warn" else 0)
    if mode == "warn":
        assert warnings[1].startswith(f"quorvel: warning: {MIXED}: message 3 at offset 616 (edition 4): ")
        assert warnings[1].endswith(f"{MIXED_BAD_TEXTS[1]} (read with the bundled WMO tables version 14)")
    summary = [line for line in lines if line not in warnings]
    assert summary[0] == "quorvel: 5 messages decoded, 2 failed"
    assert len(summary) == 3
    for text in MIXED_BAD_TEXTS:   # counted by kind: the text without the positions it names
        (line,) = [line for line in summary[1:] if line.endswith(columns.error_kind(text))]
        assert line.split()[1] == "1"


def test_a_file_without_messages_fails_the_run_but_not_the_other_files(tmp_path):
    junk = tmp_path / "notes.txt"
    junk.write_text("nothing to see\n")
    result = run("info", "--errors", "skip", junk, SYNOP)
    assert result.returncode == 1
    assert len(result.stdout.splitlines()) == 3
    assert result.stderr.splitlines() == [
        f"quorvel: no BUFR message found in {junk}",
        "quorvel: 3 messages decoded, 0 failed; 1 file unreadable or without BUFR messages"]


@pytest.mark.parametrize("args, summary", [
    (["--errors", "skip"], ["quorvel: 3 messages decoded, 0 failed"]),
    (["--errors", "skip", "--quiet"], []),
    ([], []),
])
def test_a_clean_run_exits_0_with_a_summary_only_when_errors_are_skipped(args, summary):
    result = run("info", *args, SYNOP)
    assert result.returncode == 0
    assert result.stderr.splitlines() == summary


# --- decode ----------------------------------------------------------------------

def test_decode_with_the_bundled_tables():
    result = run("decode", SYNOP)
    assert result.returncode == 0, result.stderr
    lines = [line.removeprefix(f"{SYNOP} ") for line in result.stdout.splitlines()]
    assert lines[0] == "offset=0 1:1 001125 WIGOS identifier series [wigosIdentifierSeries]: 0"
    assert 'offset=0 1:1 001019 Long station or site name [longStationName]: "TROJANE - LIMOVCE"' in lines
    assert "offset=0 1:1 012101 Temperature/air temperature [airTemperature]: 280.15 K" in lines
    assert "offset=0 1:1 031021 Associated field significance [associatedFieldSignificance]: 63 (Missing value)" \
        in lines
    assert {line.split()[0] + " " + line.split()[1] for line in lines} == {
        "offset=0 1:1", "offset=293 2:1", "offset=586 3:1"}


def test_decode_json_numbers_subsets():
    result = run("decode", "--json", MULTI_SUBSET)
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert sorted({r["subset"] for r in records}) == list(range(1, 13))
    first = records[0]
    assert (first["file"], first["offset"], first["message"]) == (str(MULTI_SUBSET), 0, 1)
    # Declared version 14: the text of version 45, whose definition of 0 01 001 is the same.
    assert (first["descriptor"], first["name"], first["value"], first["raw"]) == (1001, "WMO block number", 1.0, 1)


def test_decode_subsets_of_different_lengths(tmp_path):
    from bufr_builder import build_message
    from decode_fixtures import bits
    # Subset 1 repeats 0 01 001 once, subset 2 three times (0 31 001 is class 31).
    message = build_message(descriptors=[101000, 31001, 1001], subsets=2,
                            data=bits((1, 8), (5, 7), (3, 8), (6, 7), (7, 7), (8, 7)))
    path = tmp_path / "two.bufr"
    path.write_bytes(message)
    result = run("decode", path)
    assert result.returncode == 0, result.stderr
    assert [line.split()[2] for line in result.stdout.splitlines()] == ["1:1", "1:1", "1:2", "1:2", "1:2", "1:2"]


def test_decode_reads_local_tables_of_centre_98_as_a_definitions_root_does():
    bundled = run("decode", "--json", DATA / "pybufrkit/local_tables_centre98.bufr")
    assert bundled.returncode == 0, bundled.stderr
    tree = run("decode", "--json", "--definitions", "/usr/share/eccodes/definitions",
               DATA / "pybufrkit/local_tables_centre98.bufr")
    if tree.returncode != 0:
        pytest.skip("Debian's ecCodes definitions are not installed")

    def values(output):
        return [(r["descriptor"], r["value"]) for r in map(json.loads, output.splitlines())]

    assert values(bundled.stdout) == values(tree.stdout)
    assert (1211, 8.0) in values(bundled.stdout)  # an ECMWF local element


# An unknown element: the error names the tables the message was read with (the bundled
# WMO version: its own, else the oldest or newest bundled one; the local tables chosen
# for it), and those of its centre that are bundled.
TO_GIVE_TABLES = "a definitions root of your own (definitions=, --definitions) can give other tables"
CENTRE_98_TABLES = "bundled local tables of centre 98: sub-centre 0 versions 1 2 3 4 101 19-1"


@pytest.mark.parametrize("master_version, local_version, ending", [
    (30, 0, "local tables version 0: read with the bundled WMO tables version 30 and no local tables"),
    (2, 0, "local tables version 0: read with the bundled WMO tables version 13 and no local tables"),
    (200, 0, "local tables version 0: read with the bundled WMO tables version 45 and no local tables"),
    (30, 7, "local tables version 7: read with the bundled WMO tables version 30 and the bundled local tables 4/98/0"),
])
def test_decode_unknown_descriptor_names_the_tables(tmp_path, master_version, local_version, ending):
    from bufr_builder import build_message
    from decode_fixtures import bits

    path = tmp_path / "unknown.bufr"
    path.write_bytes(build_message(descriptors=[63255], centre=98, master_version=master_version,
                                   local_version=local_version, data=bits((1, 8))))
    result = run("decode", str(path))
    assert result.returncode == 1
    assert result.stderr.strip().endswith(
        f"descriptor 063255 was not found in Table B (centre 98, sub-centre 0, {ending}; {CENTRE_98_TABLES}; "
        f"{TO_GIVE_TABLES})")


@pytest.mark.skipif(not pathlib.Path("/usr/share/eccodes/definitions").is_dir(), reason="no ecCodes definitions")
def test_decode_with_definitions():
    path = DATA / "pybufrkit/local_tables_centre98.bufr"
    result = run("decode", "--definitions", "/usr/share/eccodes/definitions", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1] == \
        f"{path} offset=0 1:1 001007 SATELLITE IDENTIFIER [satelliteIdentifier]: 4 (METOP-2)"


def test_a_closed_pipe_ends_quietly(tmp_path):
    big = repeated(tmp_path, MULTI_SUBSET, 3000)
    with subprocess.Popen([sys.executable, "-m", "quorvel", "decode", big], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as process:
        process.stdout.readline()
        process.stdout.close()
        assert process.wait(timeout=120) == 0
        assert process.stderr.read() == b""


def repeated(folder: pathlib.Path, path: pathlib.Path, times: int) -> pathlib.Path:
    out = folder / f"{path.stem}_x{times}.bufr"
    out.write_bytes(path.read_bytes() * times)
    return out


def test_ctrl_c_ends_with_130_and_one_line(tmp_path):
    big = repeated(tmp_path, MULTI_SUBSET, 20000)   # about 33 MB: several batches, seconds of work
    # A runner that ignores SIGINT (a job under nohup) would pass that on to the child.
    with subprocess.Popen([sys.executable, "-m", "quorvel", "decode", big], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as process:
        process.stdout.readline()               # decoding has begun
        process.send_signal(signal.SIGINT)
        drain = threading.Thread(target=process.stdout.read)
        drain.start()
        assert process.wait(timeout=120) == 130
        drain.join()
        assert process.stderr.read().decode() == "quorvel: interrupted\n"


# --- the progress bar --------------------------------------------------------------

def run_with_terminal_stderr(*args, size=None) -> tuple[int, str]:
    """Runs the command with standard error on a pseudo-terminal of `size` (rows, columns; None: one
    that does not say); returns its status and what the terminal showed."""
    pty = pytest.importorskip("pty")
    import fcntl
    import struct
    import termios

    controller, terminal = pty.openpty()
    if size is not None:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", *size, 0, 0))
    with subprocess.Popen([sys.executable, "-m", "quorvel", *map(str, args)], stdout=subprocess.DEVNULL,
                          stderr=terminal) as process:
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:   # every end of the terminal closed: the process is gone
                break
            if not chunk:
                break
            shown += chunk
        os.close(controller)
        return process.wait(timeout=60), shown.decode(errors="replace")


@pytest.mark.parametrize("size", [(24, 100), None], ids=["sized", "unsized"])
def test_progress_bar_on_a_terminal(size):
    status, shown = run_with_terminal_stderr("decode", SYNOP, MULTI_SUBSET, size=size)
    assert status == 0
    final = shown.rstrip().split("\r")[-1]
    total = f"{(SYNOP.stat().st_size + MULTI_SUBSET.stat().st_size) / 1024:.2f}k"
    assert final.startswith("2 files: 100%|")
    assert f"| {total}/{total} [" in final
    assert len(final) == (size[1] if size else 80) - 1 or len(final) <= (size[1] if size else 80)


def test_no_progress_bar_when_quiet_or_not_a_terminal():
    status, shown = run_with_terminal_stderr("decode", "--quiet", SYNOP)
    assert (status, shown) == (0, "")
    result = run("decode", SYNOP)
    assert result.stderr == ""


# --- convert -----------------------------------------------------------------------

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

# The sources by kind of report: a wide table holds one kind.
CONVERT_KINDS = {"000-surface-land": [SYNOP, MULTI_SUBSET],
                 "002-soundings": [DATA / "pybufrkit/op205_signify_character.bufr"],
                 "004-upper-air": [DATA / "pdbufr/op204_compressed_nul_padded_text.bufr"]}
CONVERT_SOURCES = [source for group in CONVERT_KINDS.values() for source in group]
TEMP = DATA / "pdbufr/temp_seven_messages.bufr"


def read_table(path: pathlib.Path):
    if path.suffix == ".parquet":
        return pd.read_parquet(path)
    if path.suffix == ".csv":
        return pd.read_csv(path)
    return pd.read_json(path, lines=True, dtype=False, precise_float=True)


def comparable(frame, columns):
    """Values as text, missing as None, in the given column order: formats keep types differently."""
    def cell(v):
        if v is None or (isinstance(v, float) and v != v) or v is pd.NaT:
            return None
        if isinstance(v, float) and v.is_integer():
            return str(int(v))
        return str(pd.Timestamp(v)) if isinstance(v, (pd.Timestamp,)) else str(v)
    return [[cell(v) for v in row] for row in frame.reindex(columns=columns).itertuples(index=False)]


def assert_same_wide_table(got, expected, same_columns=True):
    expected = expected.assign(file=expected["file"].astype(str))
    assert len(got) == len(expected)
    if same_columns:
        assert list(got.columns) == list(expected.columns)
    compared = [c for c in expected.columns if c.startswith("#")] + ["file", "message", "subset"]
    assert comparable(got, compared) == comparable(expected, compared)


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".jsonl"])
@pytest.mark.parametrize("kind", CONVERT_KINDS)
def test_convert_wide_matches_read_bufr(tmp_path, suffix, kind):
    import quorvel

    out = tmp_path / f"table{suffix}"
    result = run("convert", *CONVERT_KINDS[kind], "-o", out)
    assert result.returncode == 0, result.stderr
    # JSON lines leave out the empty cells of each report.
    assert_same_wide_table(read_table(out), quorvel.read_bufr(CONVERT_KINDS[kind]), suffix != ".jsonl")


@pytest.mark.parametrize("existing", [True, False], ids=["existing-directory", "ending-in-a-separator"])
def test_convert_into_a_directory_writes_a_table_per_kind(tmp_path, existing):
    import quorvel

    folder = tmp_path / "kinds"
    if existing:
        folder.mkdir()
    result = run("convert", *CONVERT_SOURCES, "-o", str(folder) + ("" if existing else os.sep))
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in folder.iterdir()) == [f"{kind}.parquet" for kind in CONVERT_KINDS]
    expected = quorvel.read_bufr(CONVERT_SOURCES, by="template")
    for kind in CONVERT_KINDS:
        assert_same_wide_table(pd.read_parquet(folder / f"{kind}.parquet"), expected[kind])


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".jsonl"])
@pytest.mark.parametrize("from_stdin", [False, True], ids=["files", "stdin"])
def test_convert_refuses_one_wide_table_of_several_kinds(tmp_path, suffix, from_stdin):
    out = tmp_path / f"table{suffix}"
    if from_stdin:   # read once: its kinds are found as it is decoded
        result = subprocess.run([sys.executable, "-m", "quorvel", "convert", "-", "-o", str(out)], capture_output=True,
                                input=SYNOP.read_bytes() + TEMP.read_bytes())
        stderr = result.stderr.decode()
    else:
        result = run("convert", SYNOP, TEMP, "-o", out)
        stderr = result.stderr
    assert result.returncode == 1
    assert "several kinds (000-surface-land, 002-soundings)" in stderr
    assert "(-o DIR/)" in stderr and "(--long)" in stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
def test_convert_reads_a_named_pipe_once(tmp_path):
    import quorvel

    # Kinds are looked for before decoding in files only: a pipe is read once.
    pipe, out = tmp_path / "pipe", tmp_path / "table.parquet"
    os.mkfifo(pipe)
    with subprocess.Popen([sys.executable, "-m", "quorvel", "convert", str(pipe), "-o", str(out)],
                          stderr=subprocess.PIPE) as process:
        with open(pipe, "wb") as f:
            f.write(SYNOP.read_bytes())
        try:   # read twice, the pipe would wait for a second writer for ever
            _, stderr = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
    assert process.returncode == 0, stderr
    assert len(pd.read_parquet(out)) == len(quorvel.read_bufr(SYNOP))


def test_convert_finds_several_kinds_of_files_before_decoding(tmp_path):
    from bufr_builder import build_message
    from decode_fixtures import bits

    short = tmp_path / "short.bufr"   # a bad message before the second kind: decoding would stop at it
    short.write_bytes(build_message(descriptors=[1001, 1002], data=bits((7, 7))))
    result = run("convert", SYNOP, short, TEMP, "-o", tmp_path / "out.parquet")
    assert result.returncode == 1
    assert "several kinds (000-surface-land, 002-soundings)" in result.stderr
    assert "section 4 ends before" not in result.stderr


def test_convert_refuses_long_into_a_directory(tmp_path):
    result = run("convert", "--long", SYNOP, "-o", tmp_path)
    assert result.returncode == 1
    assert "--long writes one table of every kind; name a file" in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_convert_long_parquet_matches_read_values(tmp_path):
    import quorvel

    out = tmp_path / "values.parquet"
    result = run("convert", "--long", *CONVERT_SOURCES, "-o", out)
    assert result.returncode == 0, result.stderr
    got = pd.read_parquet(out)
    expected = quorvel.read_values(CONVERT_SOURCES)
    assert list(got.columns) == list(expected.columns)
    for name in expected.columns:
        assert got[name].astype(object).where(got[name].notna(), None).tolist() == \
            expected[name].astype(object).where(expected[name].notna(), None).tolist(), name


def test_convert_columns_and_filter_as_in_the_api(tmp_path):
    import quorvel

    out = tmp_path / "cold.csv"
    result = run("convert", SYNOP, MULTI_SUBSET, "--columns", "stationNumber,airTemperature",
                 "--filter", "#1#airTemperature=270:276", "-o", out)
    assert result.returncode == 0, result.stderr
    expected = quorvel.read_bufr([SYNOP, MULTI_SUBSET], columns=["stationNumber", "airTemperature"],
                                 filters={"#1#airTemperature": (270, 276)})
    got = pd.read_csv(out)
    assert list(got.columns) == list(expected.columns)
    assert got["#1#airTemperature"].tolist() == expected["#1#airTemperature"].tolist()
    assert len(got) == 6 and got["#1#airTemperature"].between(270, 276).all()


@pytest.mark.parametrize("condition, stations", [
    ("wigosLocalIdentifierCharacter=1932", ["1932"]),   # a text of digits is matched as the text it is
    ("wigosLocalIdentifierCharacter=1931,1933", ["1931", "1933"]),
    ("airTemperature=280.15", ["1931"]),                 # the same condition read as a number
    ("centre=219", ["1931", "1932", "1933"]),
])
def test_convert_filter_compares_as_its_column_holds(tmp_path, condition, stations):
    out = tmp_path / "chosen.csv"
    result = run("convert", "-q", SYNOP, "--filter", condition, "-o", out)
    assert result.returncode == 0, result.stderr
    chosen = pd.read_csv(out, dtype={"#1#wigosLocalIdentifierCharacter": str})
    assert chosen["#1#wigosLocalIdentifierCharacter"].tolist() == stations


@pytest.mark.parametrize("args, text", [
    (["--long", "--columns", "airTemperature"], "--columns and --filter choose reports of the wide table"),
    (["--filter", "a=1", "--filter", "a=2"], "--filter a given twice"),
])
def test_convert_refuses_contradictions(tmp_path, args, text):
    out = tmp_path / "out.parquet"
    result = run("convert", SYNOP, *args, "-o", out)
    assert result.returncode == 1
    assert text in result.stderr
    assert not out.exists()


@pytest.mark.parametrize("name", ["out.xlsx", "out"])
def test_convert_needs_a_known_extension(tmp_path, name):
    result = run("convert", SYNOP, "-o", tmp_path / name)
    assert result.returncode == 1
    assert "name it .parquet, .csv or .jsonl" in result.stderr


@pytest.mark.parametrize("out", ["out.parquet", "kinds" + os.sep])
def test_convert_failing_in_raise_mode_leaves_no_output(tmp_path, out):
    from bufr_builder import build_message
    from decode_fixtures import bits

    short = tmp_path / "short.bufr"   # a SYNOP-kind message whose section 4 ends too soon
    short.write_bytes(build_message(descriptors=[1001, 1002], data=bits((7, 7))))
    result = run("convert", SYNOP, short, "-o", f"{tmp_path}{os.sep}{out}")
    assert result.returncode == 1
    assert "section 4 ends before" in result.stderr
    made = ["kinds"] if out.endswith(os.sep) else []   # the directory is made, and left empty
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == sorted(["short.bufr", *made])


def test_convert_skipping_keeps_the_good_messages(tmp_path):
    # MIXED's good message is a TEMP; its bad ones belong to no kind.
    result = run("convert", "--errors", "skip", SYNOP, MIXED, "-o", f"{tmp_path}{os.sep}")
    assert result.returncode == 1
    got = pd.concat([pd.read_parquet(tmp_path / f"{kind}.parquet")[["file", "message"]]
                     for kind in ("000-surface-land", "002-soundings")])
    assert list(zip(got["file"], got["message"])) == [(str(SYNOP), 1), (str(SYNOP), 2), (str(SYNOP), 3),
                                                      (str(MIXED), 2), (str(MIXED), 2)]   # two subsets
    assert sorted(p.name for p in tmp_path.iterdir()) == ["000-surface-land.parquet", "002-soundings.parquet"]


def test_decode_reads_past_a_stray_last_octet_of_section3_and_says_so(tmp_path):
    from bufr_builder import build_message
    from decode_fixtures import bits

    path = tmp_path / "stray.bufr"
    path.write_bytes(build_message(descriptors=[1001, 1002], data=bits((7, 7), (123, 10)), section3_tail=b" "))
    result = run("decode", path)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 2
    assert result.stderr.splitlines() == [
        f"quorvel: warning: {path}: message 1 at offset 0 (edition 4): section 3 ends with an octet that is neither "
        "zero padding nor part of a descriptor (at offset 41 in the message); read without it"]

"""The command line under faults: inputs that give nothing, files that shrink under
the reader, signals, a full disk, and what killed runs leave behind."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import DATA
from quorvel import cli, writers

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

SYNOP = DATA / "pdbufr/synop_three_messages.bufr"
MULTI_SUBSET = DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"
POSIX = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals and resource limits")


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorvel", *map(str, args)], capture_output=True, text=True)


def repeated(folder: pathlib.Path, path: pathlib.Path, times: int) -> pathlib.Path:
    out = folder / f"{path.stem}_x{times}.bufr"
    out.write_bytes(path.read_bytes() * times)
    return out


def start(*args, **kwargs) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "quorvel", *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def wait_for(found, timeout=60.0):
    """Waits until `found()` is true (the child has begun writing)."""
    end = time.monotonic() + timeout
    while not found():
        assert time.monotonic() < end, "the child never began"
        time.sleep(0.02)


def hidden(folder: pathlib.Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


# --- inputs that give nothing -----------------------------------------------------

@pytest.mark.parametrize("command", [["info"], ["decode"], ["convert", "-o", "{tmp}/out.parquet"]])
@pytest.mark.parametrize("source", ["{tmp}/*.bufr", "{tmp}/empty"])
def test_a_pattern_or_directory_without_files_fails(tmp_path, command, source):
    (tmp_path / "empty").mkdir()
    source = source.format(tmp=tmp_path)
    result = run(*[part.format(tmp=tmp_path) for part in command], source)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"quorvel: no file matches {source}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty"]


def test_a_definitions_root_that_is_not_there_is_said_once(tmp_path):
    result = run("decode", "--errors", "skip", "--definitions", tmp_path / "nowhere", SYNOP)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"quorvel: definitions root not found: {tmp_path / 'nowhere'}\n"


@pytest.mark.parametrize("command", [["info"], ["convert", "--long", "-o", "{tmp}/out.parquet"]])
def test_many_bad_messages_are_summarized_by_kind(tmp_path, command):
    markers = tmp_path / "markers.bufr"
    markers.write_bytes(b"BUFR" * 20_000)   # each declares 4 MB: every one is cut short by the file's end
    result = run(*[part.format(tmp=tmp_path) for part in command], "--errors", "skip", markers)
    assert result.returncode == 1
    assert result.stderr.splitlines() == ["quorvel: 0 messages decoded, 20000 failed",
                                          "quorvel:    19999 section 0 is truncated",
                                          "quorvel:        1 message is too short to be BUFR"]


@pytest.mark.parametrize("option, message", [
    ("--columns=airTemprature", "--columns: no message's table has airTemprature (close: airTemperature"),
    ("--columns=#x#airTemperature", "--columns: '#x#airTemperature' is not a column name"),
    ("--filter=airTemperature=300:200", "--filter: the range (300.0, 200.0) of airTemperature is reversed"),
    ("--filter=airTemperature=warm", "filters: airTemperature holds numbers; 'warm' is not a number"),
    ("--filter=wigosLocalIdentifierCharacter=1900:2000",
     "filters: wigosLocalIdentifierCharacter holds texts; a range (1900.0, 2000.0) compares numbers"),
])
def test_convert_refuses_names_that_select_nothing(tmp_path, option, message):
    result = run("convert", "-q", SYNOP, option, "-o", tmp_path / "out.parquet")
    assert result.returncode == 1 and result.stderr.startswith(f"quorvel: {message}")
    assert list(tmp_path.iterdir()) == []


# --- a file that shrinks under the reader -----------------------------------------

@pytest.mark.parametrize("errors", ["raise", "skip"])
def test_a_file_cut_short_while_converted_ends_with_a_clear_error(tmp_path, errors):
    big = repeated(tmp_path, MULTI_SUBSET, 20_000)   # about 33 MB: seconds of work
    out = tmp_path / "out.csv"
    with start("convert", "-q", "--long", "--errors", errors, big, SYNOP, "-o", out) as process:
        wait_for(lambda: hidden(tmp_path))   # the first batch is written: reading has begun
        os.truncate(big, 1 << 20)
        _, stderr = process.communicate(timeout=300)
    assert process.returncode == 1   # not killed by SIGBUS, as when the file was mapped
    assert f"quorvel: {big}: file changed while it was read" in stderr.splitlines()
    assert hidden(tmp_path) == []
    if errors == "raise":
        assert not out.exists()
    else:   # the messages before are kept, and the next file is read
        files = pd.read_csv(out, usecols=["file"])["file"]
        assert set(files) == {str(big), str(SYNOP)} and (files == str(big)).sum() > 0


# --- signals and leftovers ---------------------------------------------------------

def default_sigint() -> None:
    """A child of a runner that ignores SIGINT (a job under nohup) would inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@POSIX
@pytest.mark.parametrize("sent, status, said", [(signal.SIGTERM, 143, "terminated"),
                                                (signal.SIGINT, 130, "interrupted")])
@pytest.mark.parametrize("suffix", [".parquet", ".csv"])
def test_a_signal_ends_convert_without_leftovers(tmp_path, sent, status, said, suffix):
    big = repeated(tmp_path, MULTI_SUBSET, 20_000)
    out = tmp_path / f"out{suffix}"
    with start("convert", "-q", big, "-o", out, preexec_fn=default_sigint) as process:
        # a wide Parquet table spools to a folder from the start; CSV writes its partial file
        wait_for(lambda: hidden(tmp_path))
        process.send_signal(sent)
        _, stderr = process.communicate(timeout=120)
    assert (process.returncode, stderr) == (status, f"quorvel: {said}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == [big.name]


@POSIX
def test_leftovers_of_runs_no_longer_alive_are_removed(tmp_path):
    out = tmp_path / "out.parquet"
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    dead, alive = gone.pid, os.getppid()   # the runner of the tests lives on
    for pid in (dead, alive):
        (tmp_path / f".out.parquet.{pid}.partial").write_bytes(b"half")
        (tmp_path / f".out.parquet.{pid}.spool-x1y2").mkdir()
        (tmp_path / f".out.parquet.{pid}.spool-x1y2" / "00000000.parquet").write_bytes(b"half")
    (tmp_path / f".other.parquet.{dead}.partial").write_bytes(b"another output's")
    assert cli.main(["convert", "-q", str(SYNOP), "-o", str(out)]) == 0
    assert hidden(tmp_path) == sorted([f".other.parquet.{dead}.partial", f".out.parquet.{alive}.partial",
                                       f".out.parquet.{alive}.spool-x1y2"])


def test_leftovers_are_named_by_output_and_process():
    name = writers.partial_name("/data/out.csv", 4242)
    assert name == os.path.join(os.path.abspath("/data"), ".out.csv.4242.partial")
    assert re.fullmatch(rf"\.out\.csv\.{os.getpid()}\.spool-", writers.spool_prefix("/data/out.csv"))


# --- a full disk ---------------------------------------------------------------------

FILE_SIZE_LIMITED = """
import resource, signal, sys
from quorvel import cli
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # a write past the limit fails with EFBIG instead
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
sys.exit(cli.main(sys.argv[1:]))
"""


@POSIX
@pytest.mark.parametrize("suffix", [".csv", ".jsonl"])
def test_a_write_that_fails_names_the_output(tmp_path, suffix):
    out = tmp_path / f"out{suffix}"
    done = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMITED, "convert", "-q", "--long", *[str(SYNOP)] * 6,
                           "-o", str(out)], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.startswith(f"quorvel: {out}: ") and "File too large" in done.stderr
    assert list(tmp_path.iterdir()) == []

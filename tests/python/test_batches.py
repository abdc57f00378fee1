"""Archives in bounded pieces: files cut between messages, batches across files,
tables written batch by batch, and the command line's filter syntax."""

import argparse
import io
import math
import os
import pathlib
import shutil
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from bufr_builder import build_message
from conftest import DATA
from decode_fixtures import bits
from quorvel import batched, cli, columns, long_table, sources, wide_table

FOUR_WITH_JUNK = DATA / "pybufrkit/edition3_temp_four_messages.bufr"   # junk before and between messages
SYNOP = DATA / "pdbufr/synop_three_messages.bufr"
MULTI_SUBSET = DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"


def frames(source):
    return [(m.source, m.offset, m.length, m.edition, m.data, m.error) for m in sources.iter_messages(source)]


@pytest.mark.parametrize("budget", [1, 2000, 4000, 10**9])
def test_parts_cover_the_file_and_scan_to_the_same_messages(budget):
    data = FOUR_WITH_JUNK.read_bytes()
    parts, markers = sources.cut(str(FOUR_WITH_JUNK), data, budget)
    assert markers == 4
    assert b"".join(bytes(p.data) for p in parts) == data
    assert [p.offset for p in parts] == sorted(p.offset for p in parts)
    assert frames(parts) == frames(FOUR_WITH_JUNK)
    if budget == 1:
        assert [p.first_message for p in parts] == [1, 2, 3, 4]
        assert [p.offset for p in parts[1:]] == [m.offset for m in sources.iter_messages(FOUR_WITH_JUNK)][1:]


@pytest.mark.parametrize("budget", [1, 10**9])
def test_parts_decode_as_the_whole_file_does(budget):
    parts, _ = sources.cut(str(SYNOP), SYNOP.read_bytes(), budget)
    assert long_table.read_values(parts).equals(long_table.read_values(SYNOP))


def test_a_part_never_ends_inside_a_bad_frame():
    good = build_message(descriptors=[1001], data=bits((7, 7)))
    # A marker whose declared length reaches over the next message and whose end is not "7777":
    # cut before that message, the bad frame would run past its part instead.
    bad = b"BUFR" + (len(good) + 40).to_bytes(3, "big") + b"\x04" + b"\x00" * 20
    data = good + bad + good + b"\x00" * 40
    parts, markers = sources.cut("mixed", data, 1)
    assert markers == 3
    assert len(parts) == 2
    assert frames(parts) == frames(sources.FilePart("mixed", data))
    assert frames(parts)[1][5] is not None


def test_batches_keep_file_order_and_put_problems_between(tmp_path):
    junk = tmp_path / "b_junk.txt"
    junk.write_text("no messages here\n")
    shutil.copy(SYNOP, tmp_path / "a.bufr")
    shutil.copy(MULTI_SUBSET, tmp_path / "c.bufr")
    inputs = sources.list_inputs([str(tmp_path), str(tmp_path / "missing.bufr")])
    got = list(sources.batches(inputs, budget=1))
    assert [(b.problem is not None, [(pathlib.Path(p.name).name, p.first_message) for p in b.parts]) for b in got] == [
        (False, [("a.bufr", 1)]), (False, [("a.bufr", 2)]), (False, [("a.bufr", 3)]),
        (True, []), (False, [("c.bufr", 1)]), (True, [])]
    assert got[3].problem == f"no BUFR message found in {junk}"
    assert got[5].problem == f"{tmp_path / 'missing.bufr'}: No such file or directory (os error 2)"
    assert sum(b.messages for b in got) == 4
    assert sum(b.octets for b in got) == sum(p.stat().st_size for p in tmp_path.iterdir())


def test_small_files_share_a_batch():
    inputs = sources.list_inputs([str(SYNOP), str(MULTI_SUBSET)])
    (batch,) = sources.batches(inputs, budget=10**6)
    assert [(pathlib.Path(p.name).name, p.first_message) for p in batch.parts] == [(SYNOP.name, 1),
                                                                                   (MULTI_SUBSET.name, 1)]
    assert batch.messages == 4



@pytest.mark.parametrize("seen, limit", [
    ([], sources.PART_BYTES),                                      # nothing decoded yet: one part
    ([(1000, 7 * 1000)], sources.BATCH_VALUES // 7),                  # seven values per octet
    ([(1000, 1000)], sources.BATCH_BYTES),                           # sparse: at most BATCH_BYTES
    ([(1000, 7000), (1000, 0)], sources.BATCH_VALUES // 7),           # a batch of no values tells nothing
    ([(1000, 7000), (2000, 2000)], sources.BATCH_BYTES),              # the latest density counts
    ([(1, 10**12)], 1),                                              # at least one octet
])
def test_budget_follows_the_density_of_the_last_batch(seen, limit):
    budget = sources.Budget()
    for octets, values in seen:
        budget.observe(octets, values)
    assert budget.limit() == limit


def test_batches_stop_before_their_budget():
    parts = [m.offset for m in sources.iter_messages(FOUR_WITH_JUNK)]
    budget = sources.Budget(most=4000)
    got = list(sources.batches(sources.list_inputs([str(FOUR_WITH_JUNK)] * 3), budget))
    assert all(b.octets <= 4000 or len(b.parts) == 1 for b in got)
    assert sum(b.messages for b in got) == 3 * len(parts)


# --- writers ---------------------------------------------------------------------

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")


@pytest.mark.parametrize("suffix", [".parquet", ".csv"])
def test_wide_writer_gives_every_row_the_union_of_columns(tmp_path, suffix):
    from quorvel import writers

    out = tmp_path / f"t{suffix}"
    writer = writers.WideWriter(str(out))
    writer.write(pa.table({"file": ["a"], "#1#x": pa.array([1], pa.int64()), "#1#gone": pa.nulls(1)}))
    writer.write(pa.table({"file": ["b", "c"], "#1#y": ["text", None], "#1#x": [2.5, None]}))
    writer.close()
    got = pd.read_parquet(out) if suffix == ".parquet" else pd.read_csv(out)
    assert list(got.columns) == ["file", "#1#x", "#1#gone", "#1#y"]
    assert got["#1#x"].tolist()[:2] == [1.0, 2.5]
    assert got["#1#gone"].isna().all()
    assert got["#1#y"].tolist()[1] == "text"
    assert [p.name for p in tmp_path.iterdir()] == [out.name]


@pytest.mark.parametrize("a, b, common", [
    (pa.int64(), pa.float64(), pa.float64()),
    (pa.null(), pa.string(), pa.string()),
    (pa.float64(), pa.null(), pa.float64()),
    (pa.float64(), pa.string(), pa.string()),
    (pa.timestamp("us"), pa.timestamp("us"), pa.timestamp("us")),
])
def test_common_type(a, b, common):
    from quorvel import writers

    assert writers.common_type(a, b) == common


@pytest.mark.parametrize("per_kind, spooled", [(False, False), (True, False), (False, True)],
                         ids=["one-file", "a-file-per-kind", "every-batch-spooled"])
def test_convert_in_many_batches_writes_what_one_batch_writes(tmp_path, monkeypatch, per_kind, spooled):
    from quorvel import writers

    files = [str(SYNOP), str(MULTI_SUBSET)]
    if per_kind:   # a TEMP between the SYNOP files: a kind's batches need not be neighbours
        files.insert(1, str(DATA / "pybufrkit/op205_signify_character.bufr"))

    def convert(name: str) -> dict:
        out = tmp_path / name
        assert cli.main(["convert", "-q", *files, "-o", f"{out}{os.sep}" if per_kind else f"{out}.parquet"]) == 0
        written = sorted(out.iterdir()) if per_kind else [out.with_suffix(".parquet")]
        return {p.name: pd.read_parquet(p) for p in written}

    one = convert("one")
    monkeypatch.setattr(sources, "BATCH_BYTES", 1)
    spooled_to = []
    if spooled:   # no batch kept in memory: each goes to a file and is read back at the end
        monkeypatch.setattr(writers, "SPOOL_MEMORY", 0)
        spool = writers.spool_table
        monkeypatch.setattr(writers, "spool_table", lambda table, path: (spooled_to.append(path), spool(table, path)))
    many = convert("many")
    assert bool(spooled_to) == spooled
    assert len(one) == (2 if per_kind else 1) and (list(many) == list(one) or not per_kind)
    for a, b in zip(one.values(), many.values()):
        assert list(b.columns) == list(a.columns)
        pd.testing.assert_frame_equal(b, a)


# --- the filter syntax -----------------------------------------------------------

@pytest.mark.parametrize("text, parsed", [
    ("#1#airTemperature=250:300", ("#1#airTemperature", (250.0, 300.0))),
    ("airTemperature=250:", ("airTemperature", (250.0, math.inf))),
    ("airTemperature=:300", ("airTemperature", (-math.inf, 300.0))),
    # Values stay texts: the table reads them as numbers where the column holds numbers.
    ("stationNumber=27,270", ("stationNumber", ["27", "270"])),
    ("centre=98", ("centre", "98")),
    ("#1#longStationName=TROJANE - LIMOVCE", ("#1#longStationName", "TROJANE - LIMOVCE")),
])
def test_filter_syntax(text, parsed):
    assert cli.parse_filter(text) == parsed


@pytest.mark.parametrize("text", ["airTemperature", "=3", "airTemperature=", "airTemperature=low:high"])
def test_filter_syntax_refuses(text):
    with pytest.raises(argparse.ArgumentTypeError):
        cli.parse_filter(text)


# --- decoded columns in chunks of messages ---------------------------------------

@pytest.mark.parametrize("start, stop", [(0, 4), (0, 1), (1, 3), (3, 4), (2, 2)])
def test_a_slice_of_messages_reads_as_those_messages_alone(start, stop):
    source = [str(MULTI_SUBSET), str(SYNOP)]   # 12 subsets, then three messages of one
    whole = columns.decode(source, None, None, "raise", 1)
    alone = columns.decode([sources.FilePart(m.source, m.data, m.offset, number)
                             for number, m in [(1, next(sources.iter_messages(MULTI_SUBSET)))] +
                             list(enumerate(sources.iter_messages(SYNOP), start=1))][start:stop],
                            None, None, "raise", 1)
    part = columns.slice_messages(whole, start, stop)
    for field in ("first_subset", "first_value", "subsets", "values"):   # counted in the part
        assert getattr(part.messages, field).tolist() == getattr(alone.messages, field).tolist(), field
    # (categories may differ: a slice keeps the element list of the whole decode)
    pd.testing.assert_frame_equal(long_table.long_frame(part).astype(object), long_table.long_frame(alone).astype(object))
    pd.testing.assert_frame_equal(wide_table.wide_frame(part), wide_table.wide_frame(alone))


@pytest.mark.parametrize("values, most, chunks", [
    ([5, 5, 5], 10, [(0, 2), (2, 3)]),
    ([20, 1, 1], 10, [(0, 1), (1, 3)]),
    ([0, 0], 10, [(0, 2)]),
    ([], 10, []),
])
def test_message_chunks(values, most, chunks):
    assert list(batched.message_chunks(values, most)) == chunks


def test_convert_in_chunks_writes_what_one_chunk_writes(tmp_path, monkeypatch):
    files = [str(MULTI_SUBSET), str(SYNOP), str(DATA / "pdbufr/op204_compressed_nul_padded_text.bufr")]
    assert cli.main(["convert", "-q", "--long", *files, "-o", str(tmp_path / "one.parquet")]) == 0
    monkeypatch.setattr(cli, "CHUNK_VALUES", 50)
    assert cli.main(["convert", "-q", "--long", *files, "-o", str(tmp_path / "many.parquet")]) == 0
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "many.parquet"), pd.read_parquet(tmp_path / "one.parquet"))


# --- memory over an archive ------------------------------------------------------

HIRS = DATA / "pdbufr/satellite_hirs_compressed_first_message.bufr"   # 338,688 values in 48 kB

# The command line with batches of about one HIRS message, so that a few copies make many batches.
SMALL_BATCHES = """
import sys
from quorvel import cli, sources
sources.BATCH_VALUES = 300_000
sys.exit(cli.main(sys.argv[1:]))
"""


def convert_peak_rss(folder: pathlib.Path, out: pathlib.Path) -> int:
    """Peak resident memory (octets) of `quorvel convert --long` over a folder, run in a process of its own."""
    import os
    import subprocess
    import sys

    process = subprocess.Popen([sys.executable, "-c", SMALL_BATCHES, "convert", "-q", "--long", "--threads", "2",
                                str(folder), "-o", str(out)], stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    with process.stderr:
        assert process.returncode == 0, process.stderr.read().decode()
    return usage.ru_maxrss * 1024


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in kilobytes is Linux's")
def test_convert_memory_does_not_grow_with_the_archive(tmp_path):
    """Three times the archive, the same peak: nothing decoded or written stays behind
    from batch to batch (the decoded columns of one copy alone take some 15 MB). Both
    archives fill Parquet row groups (of up to a million rows, gathered in memory: four
    copies hold 1.35 million), so that the smaller does not peak lower for filling none."""
    peaks = {}
    for copies in (4, 12):
        folder = tmp_path / f"archive{copies}"
        folder.mkdir()
        for i in range(copies):
            shutil.copy(HIRS, folder / f"{i}.bufr")
        peaks[copies] = convert_peak_rss(folder, tmp_path / f"out{copies}.parquet")
        assert len(pd.read_parquet(tmp_path / f"out{copies}.parquet", columns=["value"])) == copies * 338688
    assert peaks[12] < peaks[4] + 40 * 2**20, {n: f"{p / 2**20:.0f} MiB" for n, p in peaks.items()}


# --- files read piece by piece ---------------------------------------------------

def read_parts(path, budget, read_bytes, monkeypatch, held_bytes=None):
    monkeypatch.setattr(sources, "READ_BYTES", read_bytes)
    if held_bytes is not None:
        monkeypatch.setattr(sources, "HELD_BYTES", held_bytes)
    return list(sources.read_file(sources.Input(str(path), str(path), None), budget))


def scanned(items):
    """What scanning the parts finds, the error texts left out (a truncated frame's names
    an offset in its part)."""
    return [(m.source, m.offset, m.length, m.edition, m.data, m.error is None) for m in sources.iter_messages(items)]


GOOD = build_message(descriptors=[1001], data=bits((7, 7)))
# A frame that declares more octets than the next two messages and does not end in 7777.
OVERREACHING = b"BUFR" + (3 * len(GOOD)).to_bytes(3, "big") + b"\x04" + b"\x00" * 20


@given(st.lists(st.sampled_from([GOOD, OVERREACHING, b"BUFR", b"junk" * 7, b"\x00" * 3000]), max_size=12),
       st.integers(1, 5000), st.sampled_from([5, 64, 1000, 1 << 20]))
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_a_file_read_in_pieces_scans_as_the_whole_file(tmp_path_factory, pieces, budget, read_bytes):
    data = b"".join(pieces)
    path = tmp_path_factory.mktemp("pieces") / "f.bufr"
    path.write_bytes(data)
    with pytest.MonkeyPatch.context() as monkeypatch:
        items = read_parts(path, budget, read_bytes, monkeypatch)
    parts = [item for item in items if isinstance(item, sources.FilePart)]
    assert scanned(parts) == scanned(sources.FilePart(str(path), data))
    assert all(a.offset + len(a.data) <= b.offset for a, b in zip(parts, parts[1:]))
    if not scanned(parts):
        assert items == [sources.file_problem(str(path), sources.NO_MESSAGE)]
    else:
        assert [p.first_message for p in parts] == [1 + sum(1 for m in scanned(parts) if m[1] < p.offset)
                                                    for p in parts]


def test_overlapping_bad_frames_are_cut_once_too_much_is_held(tmp_path, monkeypatch):
    # Each marker declares 4096 octets, over the next 511 markers: no part could end before the file does.
    path = tmp_path / "markers.bufr"
    path.write_bytes(b"BUFR\x00\x10\x00\x04" * 25_000 + GOOD)
    items = read_parts(path, 1000, 4096, monkeypatch, held_bytes=64 * 1024)
    assert max(len(p.data) for p in items) <= 64 * 1024 + 3 * 4096
    assert scanned(items) == scanned(sources.FilePart(str(path), path.read_bytes()))


def test_junk_is_read_past_in_bounded_memory(tmp_path, monkeypatch):
    path = tmp_path / "junk.bin"
    path.write_bytes(b"\x00" * 100_000 + GOOD + b"BUF")
    (part,) = read_parts(path, 1000, 4096, monkeypatch)
    assert part.data.endswith(GOOD + b"BUF") and part.data.strip(b"\x00") == GOOD + b"BUF"
    assert len(part.data) < 2 * 4096 and part.offset + len(part.data) == path.stat().st_size


def test_a_file_that_shrinks_while_read_ends_with_a_problem_after_its_messages(tmp_path, monkeypatch):
    path = tmp_path / "shrinking.bufr"
    path.write_bytes(GOOD * 100)
    monkeypatch.setattr(sources, "READ_BYTES", 10 * len(GOOD))
    reading = sources.read_file(sources.Input(str(path), str(path), None), len(GOOD))
    first = next(reading)
    os.truncate(path, 20 * len(GOOD))   # as a rotation of a log or a sync would
    rest = list(reading)
    assert rest[-1] == sources.file_problem(str(path), sources.CHANGED)
    assert rest[-1].text == f"{path}: file changed while it was read"
    assert [first.first_message] + [p.first_message for p in rest[:-1]] == list(range(1, 20))


def test_a_stream_without_messages_is_given_up(monkeypatch):
    monkeypatch.setattr(sources, "UNSIZED_BYTES", 1 << 20)
    class Zeros(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, target):
            target[:] = bytes(len(target))
            return len(target)

    endless = io.BufferedReader(Zeros())
    (problem,) = sources.file_parts(endless)
    assert problem.kind == sources.ENDLESS and problem.text.startswith("<stream>: no BUFR message in ")

#!/usr/bin/env python3
"""quorvel against earth2bufr on the jobs users do with both, in one interleaved run.

Run after `pip install .[pandas,arrow]` and `pip install earth2bufr` (the peer: used
only here, never by the package):
    python3 bench/bench_peers.py [--rounds 3] [--corpus DIR] [--first-call-samples 5]

Measures, each reader asked for the same messages:
  1. one call per file on dense compressed satellite files (SATELLITE_FILES);
  2. one call per message on ~100 real single messages (MESSAGE_SOURCES: satellite,
     SYNOP, TEMP, aircraft), quorvel given the message's bytes; earth2bufr reads only
     paths, so each message is also written to a file of its own under a temporary
     folder and earth2bufr is given that path;
  3. the 1,056-value SYNOP message, many calls, against the object path;
  4. peak memory of each reader over the satellite files, one child process each;
  5. the first call of a process against the next, a fresh child process per sample.

The readers: quorvel.read_values, read_values_arrow, read_bufr (errors="skip"), the
object path `_quorvel.decode_values_with_tables(data, tables)` (tables loaded once; it
reads edition 4 only, so its ratios are over the edition-4 messages), and earth2bufr's
`read_bufr(path)` (Arrow record batches: its fastest call; it has a wide table only, so
it is the peer of all three). Both libraries use their default threads (one per core).

Each result is freed inside its reader's timed call (`--free-outside`: after it, as
runs before that option measured), since a user pays for freeing it too.

The machine may be shared: the readers take turns call by call (in an order drawn
for each item and round), every figure is the median over rounds of that round's ratio, and the
ratios mean more than the times.
"""

import argparse
import json
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass
from importlib import metadata

import _quorvel
import earth2bufr
import pyarrow as pa
import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "files"

# Dense compressed satellite files (every message compressed), relative to the corpus.
SATELLITE_FILES = [
    "pdbufr/tests_sample_data_M02-HIRS-HIRxxx1B-NA-1.0-20181122114854.000000000Z-20181122132602-1304602.bufr",
    "pybufrkit/tests_benchmark_data_ias1_240.bufr",    # IASI
    "pybufrkit/tests_benchmark_data_csrh_189.bufr",    # clear-sky radiances
    "pybufrkit/tests_benchmark_data_emsg_189.bufr",    # SEVIRI radiances
    "pybufrkit/tests_benchmark_data_mhen_55.bufr",     # MHS, edition 4
    "pybufrkit/tests_benchmark_data_aben_55.bufr",     # AMSU-B, edition 4
    "pybufrkit/tests_benchmark_data_asca_139.bufr",    # ASCAT
    "pybufrkit/tests_benchmark_data_atms_201.bufr",    # ATMS
    "pybufrkit/tests_benchmark_data_airs_57.bufr",     # AIRS
    "pybufrkit/tests_benchmark_data_iasi_241.bufr",    # IASI
]

# (kind, file relative to the corpus, how many of its messages): messages are cut in
# file order, and a message is kept only when both readers decode it.
MESSAGE_SOURCES = [
    ("satellite", "pdbufr/tests_sample_data_M02-HIRS-HIRxxx1B-NA-1.0-20181122114854.000000000Z-20181122132602-1304602.bufr", 3),
    ("satellite", "pybufrkit/tests_benchmark_data_aben_55.bufr", 5),
    ("satellite", "pybufrkit/tests_benchmark_data_aaen_55.bufr", 2),
    ("satellite", "pybufrkit/tests_benchmark_data_mhen_55.bufr", 1),
    ("satellite", "pybufrkit/tests_benchmark_data_sentinel1.bufr", 1),
    ("satellite", "pybufrkit/tests_data_ncep.352.bufr", 1),
    ("satellite", "pybufrkit/tests_benchmark_data_hirs_55.bufr", 3),
    ("satellite", "pybufrkit/tests_benchmark_data_mhsb_55.bufr", 3),
    ("satellite", "pybufrkit/tests_benchmark_data_amsa_55.bufr", 2),
    ("satellite", "pybufrkit/tests_benchmark_data_atms_201.bufr", 2),
    ("satellite", "pybufrkit/tests_benchmark_data_iasi_241.bufr", 2),
    ("satellite", "pybufrkit/tests_benchmark_data_asca_139.bufr", 1),
    ("satellite", "pybufrkit/tests_benchmark_data_airs_57.bufr", 2),
    ("synop", "pdbufr/tests_sample_data_synop_multi_subset_uncompressed.bufr", 1),
    ("synop", "pdbufr/url_data_message_structure_diff_2.bufr", 2),
    ("synop", "pdbufr/tests_sample_data_Z__C_EDZW_20210516120400_bda01,synop_bufr_GER_999999_999999__MW_466.bufr", 4),
    ("synop", "pybufrkit/tests_benchmark_data_ISMD01_OKPR.bufr", 4),
    ("synop", "pdbufr/tests_sample_data_perf_synop.bufr", 12),
    ("synop", "pdbufr/tests_sample_data_syn_new.bufr", 3),
    ("synop", "pybufrkit/tests_benchmark_data_syno_4.bufr", 4),
    ("temp", "pybufrkit/tests_data_IUSK73_AMMC_040000.bufr", 1),
    ("temp", "pybufrkit/tests_data_IUSK73_AMMC_182300.bufr", 1),
    ("temp", "pybufrkit/tests_data_uegabe.bufr", 1),
    ("temp", "pdbufr/tests_sample_data_temp.bufr", 10),
    ("temp", "pdbufr/tests_sample_data_temp_hires.bufr", 1),
    ("temp", "pybufrkit/tests_benchmark_data_IUSD40_OKLI.bufr", 4),
    ("temp", "pybufrkit/tests_benchmark_data_pilo_91.bufr", 3),
    ("aircraft", "pdbufr/tests_sample_data_aircraft_mrar_compressed.bufr", 2),
    ("aircraft", "pdbufr/tests_sample_data_perf_aircraft.bufr", 16),
    ("aircraft", "pybufrkit/tests_benchmark_data_airc_142.bufr", 1),
]

SYNOP_1056 = "pdbufr/tests_sample_data_synop_multi_subset_uncompressed.bufr"


@dataclass
class Message:
    """One message cut from a corpus file, and the file of its own earth2bufr reads."""
    kind: str
    source: str          # "file name #index"
    data: bytes
    path: pathlib.Path
    edition: int
    object_path: bool = False   # edition 4 and the object path's tables read it


# ---------------------------------------------------------------- what each reader returns

def arrow_leaves(array) -> int:
    """Scalar values under an Arrow array: lists and structs opened down to their leaves."""
    kind = array.type
    if pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind):
        return arrow_leaves(array.flatten())
    if pa.types.is_struct(kind):
        return sum(arrow_leaves(array.field(i)) for i in range(kind.num_fields))
    return len(array)


def earth2bufr_counts(batches) -> tuple[int, int]:
    """(values, rows) of earth2bufr's batches; its own columns (`_data_category`, ...) left out."""
    values = sum(arrow_leaves(column) for batch in batches
                 for name, column in zip(batch.schema.names, batch.columns) if not name.startswith("_"))
    return values, sum(batch.num_rows for batch in batches)


def quiet(work):
    """A call with quorvel's warnings silenced (skipped messages would print one per call)."""
    def call(*args):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return work(*args)
    return call


def file_readers():
    return {
        "read_values": quiet(lambda path: quorvel.read_values(path, errors="skip")),
        "read_values_arrow": quiet(lambda path: quorvel.read_values_arrow(path, errors="skip")),
        "read_bufr": quiet(lambda path: quorvel.read_bufr(path, errors="skip")),
        "earth2bufr": lambda path: earth2bufr.read_bufr(path),
    }


def message_readers(tables):
    return {
        "read_values": quiet(lambda m: quorvel.read_values(m.data, errors="skip")),
        "read_values_arrow": quiet(lambda m: quorvel.read_values_arrow(m.data, errors="skip")),
        "read_bufr": quiet(lambda m: quorvel.read_bufr(m.data, errors="skip")),
        "object path": lambda m: _quorvel.decode_values_with_tables(m.data, tables),
        "earth2bufr": lambda m: earth2bufr.read_bufr(m.path),
    }


# Delayed replication factors: earth2bufr gives them as the lengths of its list columns,
# not as values.
REPLICATION_FACTORS = [31000, 31001, 31002, 31011, 31012]


@dataclass
class Counts:
    """What one reader returned for one item."""
    values: int = 0      # values (rows of the long tables, leaves of earth2bufr's columns, cells of read_bufr's)
    reports: int = 0     # rows of the wide tables (read_bufr, earth2bufr)
    data: int = 0        # read_values' values less operator markers and delayed replication factors

    def __add__(self, other):
        return Counts(self.values + other.values, self.reports + other.reports, self.data + other.data)


def counts(name, result) -> Counts:
    if name == "earth2bufr":
        values, reports = earth2bufr_counts(result)
        return Counts(values, reports, values)
    if name == "read_bufr":
        return Counts(result.size, len(result))
    if name == "read_values":
        structure = (result["kind"] == "marker") | result["descriptor"].isin(REPLICATION_FACTORS)
        return Counts(len(result), 0, len(result) - int(structure.sum()))
    if name == "read_values_arrow":
        return Counts(result.num_rows)
    return Counts(len(result))   # the object path's list of DecodedValue


# ---------------------------------------------------------------- choosing messages

def cut_messages(corpus: pathlib.Path, folder: pathlib.Path) -> tuple[list[Message], int]:
    """The messages of MESSAGE_SOURCES that both readers decode, each also written to a
    file of its own; and how many were passed over (local tables quorvel does not
    bundle, operators earth2bufr does not read)."""
    chosen, seen, passed_over = [], set(), 0
    for kind, relative, wanted in MESSAGE_SOURCES:
        taken = 0
        for index, message in enumerate(quorvel.iter_messages(corpus / relative)):
            if taken == wanted:
                break
            if message.error is not None or message.data in seen:
                continue
            path = folder / f"{len(chosen):03d}.bufr"
            path.write_bytes(message.data)
            candidate = Message(kind, f"{pathlib.Path(relative).name} #{index}", message.data, path, message.data[7])
            if both_decode(candidate):
                chosen.append(candidate)
                seen.add(message.data)
                taken += 1
            else:
                passed_over += 1
    return chosen, passed_over


def both_decode(message: Message) -> bool:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame = quorvel.read_values(message.data, errors="skip")
    if frame.attrs.get("errors") or len(frame) == 0:
        return False
    try:
        return earth2bufr_counts(earth2bufr.read_bufr(message.path))[1] > 0
    except (ValueError, RuntimeError):
        return False


def object_path_reads(message: Message, tables) -> bool:
    try:
        _quorvel.decode_values_with_tables(message.data, tables)
        return True
    except ValueError:
        return False


# ---------------------------------------------------------------- timing

def interleaved(rounds: int, items: list, readers: dict, free_outside: bool = False) -> list[dict]:
    """Seconds of every reader on every item, one dict per round: {reader: [seconds per item]}.
    Call by call the readers take turns, so a busy spell of a shared machine weighs on all
    of them alike, in an order drawn afresh (and seeded) for each item and round: a call
    leaves caches and memory in a state the next reader's call pays for (a call right after
    earth2bufr's took two to six times as long here), and with one order turned each round the
    reader after earth2bufr would always be the same one. A reader's result is freed inside
    its timed call, as a user pays for that too (a list of a Python object per value
    costs about as much to free as to make); with `free_outside`, after it."""
    names = list(readers)
    result = []
    for r in range(rounds):
        seconds = {name: [0.0] * len(items) for name in names}
        for i, item in enumerate(items):
            for name in random.Random(r * len(items) + i).sample(names, len(names)):
                start = time.perf_counter()
                value = readers[name](item)
                if not free_outside:
                    del value
                seconds[name][i] = time.perf_counter() - start
                value = None
        result.append(seconds)
    return result


def median_ratio(rounds: list[dict], numerator: str, denominator: str, which=None) -> float:
    """The median over rounds of sum(numerator) / sum(denominator) over the items `which`."""
    def total(seconds):
        return sum(s for i, s in enumerate(seconds) if which is None or i in which)
    return statistics.median(total(r[numerator]) / total(r[denominator]) for r in rounds)


def median_total(rounds: list[dict], name: str, which=None) -> float:
    return statistics.median(sum(s for i, s in enumerate(r[name]) if which is None or i in which) for r in rounds)


def per_call(rounds: int, calls: int, readers: dict, item) -> dict:
    """Median over rounds of the mean seconds per call, `calls` calls in a row per reader."""
    names = list(readers)
    samples = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            start = time.perf_counter()
            for _ in range(calls):
                readers[name](item)
            samples[name].append((time.perf_counter() - start) / calls)
    return {name: statistics.median(s) for name, s in samples.items()}


# ---------------------------------------------------------------- child processes

# What a child process runs (`python -c CHILD JOB`): it imports nothing of this
# script, so the imports and the first call are its own. pandas and pyarrow are
# imported first in every child, so that the readers are measured, not those libraries.
# "memory": the reader over every file, one at a time; the peak resident size after the
# imports and at the end (VmHWM: this process's own, where ru_maxrss may carry the
# parent's across the exec). "first": the reader's library imported, then its first and
# second call on one source.
CHILD = """
import json, pathlib, resource, sys, time, warnings
import pandas, pyarrow
job = json.loads(sys.argv[1])
warnings.simplefilter("ignore")

def peak_kib():
    try:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

start = time.perf_counter()
if job["reader"] == "earth2bufr":
    import earth2bufr
    call = lambda source: earth2bufr.read_bufr(source)
else:
    import quorvel
    read = getattr(quorvel, job["reader"])
    call = lambda source: read(source, errors="skip")
imported = time.perf_counter() - start
if job["what"] == "memory":
    baseline = peak_kib()
    for path in job["sources"]:
        result = call(path)
        del result
    print(json.dumps({"baseline_kib": baseline, "peak_kib": peak_kib()}))
else:
    source = job["sources"][0]
    if job["reader"] != "earth2bufr":
        source = pathlib.Path(source).read_bytes()
    times = []
    for _ in range(2):
        begin = time.perf_counter()
        call(source)
        times.append(time.perf_counter() - begin)
    print(json.dumps({"import": imported, "first": times[0], "second": times[1]}))
"""
CHILD_READERS = ("read_values", "read_values_arrow", "read_bufr", "earth2bufr")


def in_child(job: dict) -> dict:
    output = subprocess.run([sys.executable, "-c", CHILD, json.dumps(job)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


# ---------------------------------------------------------------- the run

def print_counts(total: dict):
    print("  values returned: " + ", ".join(f"{n} {total[n].values:,}" for n in
                                            ("read_values", "read_values_arrow", "earth2bufr"))
          + f"; read_values without operator markers and delayed replication factors (earth2bufr gives "
            f"neither as values) {total['read_values'].data:,}")
    print(f"  reports (rows of the wide tables): read_bufr {total['read_bufr'].reports:,}, earth2bufr "
          f"{total['earth2bufr'].reports:,}; read_bufr's cells (header columns included) {total['read_bufr'].values:,}")


def measure_files(args, paths):
    readers = file_readers()
    # once each, untimed: the counts, and every table loaded
    total = {name: sum((counts(name, read(p)) for p in paths), Counts()) for name, read in readers.items()}
    print(f"\n{len(paths)} satellite files, {sum(p.stat().st_size for p in paths) / 1e6:.1f} MB:")
    for p in paths:
        print(f"    {p.parent.name}/{p.name[:70]}  {p.stat().st_size / 1e3:,.0f} kB")
    print_counts(total)
    rounds = interleaved(args.rounds, paths, readers, args.free_outside)
    for name in readers:
        print(f"  {name:20s} median {median_total(rounds, name):8.3f} s per round")
    return {name: median_ratio(rounds, "earth2bufr", name) for name in ("read_values", "read_values_arrow", "read_bufr")}


def measure_messages(args, messages, tables):
    readers = message_readers(tables)
    for m in messages:
        m.object_path = m.edition == 4 and object_path_reads(m, tables)
    edition_4 = {i for i, m in enumerate(messages) if m.object_path}
    object_path = readers["object path"]
    readers["object path"] = lambda m: object_path(m) if m.object_path else None
    per_message = {name: [counts(name, read(m)) if name != "object path" or m.object_path else Counts()
                          for m in messages] for name, read in readers.items()}
    kinds = {}
    for m in messages:
        kinds[m.kind] = kinds.get(m.kind, 0) + 1
    print(f"\n{len(messages)} single messages ({', '.join(f'{n} {k}' for k, n in kinds.items())}; "
          f"{len(edition_4)} of edition 4, which the object path reads), "
          f"{sum(len(m.data) for m in messages) / 1e6:.2f} MB:")
    print_counts({name: sum(c, Counts()) for name, c in per_message.items()})
    on_4 = {name: sum(per_message[name][i].values for i in edition_4) for name in ("read_values", "object path")}
    print(f"  on the edition-4 messages: read_values {on_4['read_values']:,} values, "
          f"object path {on_4['object path']:,}")
    differ = [(m.source, per_message["read_values"][i].data, per_message["earth2bufr"][i].data)
              for i, m in enumerate(messages) if per_message["read_values"][i].data != per_message["earth2bufr"][i].data]
    print(f"  data values differ (read_values without markers and factors / earth2bufr) on {len(differ)} "
          f"messages" + (", largest:" if differ else ""))
    for source, ours, theirs in sorted(differ, key=lambda d: -abs(d[1] - d[2]))[:5]:
        print(f"    {source[:70]}: {ours:,} / {theirs:,}")
    rounds = interleaved(args.rounds, messages, readers, args.free_outside)
    for name in readers:
        print(f"  {name:20s} median {median_total(rounds, name):8.3f} s per round "
              f"({median_total(rounds, name, edition_4):.3f} s on edition 4)")
    ratios = {name: median_ratio(rounds, "earth2bufr", name) for name in ("read_values", "read_values_arrow", "read_bufr")}
    ratios.update({f"{name} / object": median_ratio(rounds, name, "object path", edition_4)
                   for name in ("read_values", "read_values_arrow", "read_bufr")})
    return ratios


def measure_synop(args, message, tables):
    readers = message_readers(tables)
    values = {name: counts(name, read(message)).values for name, read in readers.items()}
    seconds = per_call(args.rounds, args.synop_calls, readers, message)
    print(f"\nthe {values['object path']:,}-value SYNOP message ({message.source}), "
          f"{args.synop_calls} calls per round:")
    for name, s in seconds.items():
        print(f"  {name:20s} {s * 1e6:9.0f} us per call, {values[name]:,} values")
    return {name: seconds[name] / seconds["object path"] for name in ("read_values", "read_values_arrow")}


def measure_memory(paths):
    peaks = {}
    print("\npeak memory over the satellite files, one at a time (one child process per reader, VmHWM):")
    for name in ("read_values", "read_values_arrow", "earth2bufr", "read_bufr"):
        got = in_child({"what": "memory", "reader": name, "sources": [str(p) for p in paths]})
        peaks[name] = (got["peak_kib"] - got["baseline_kib"]) / 1024
        print(f"  {name:20s} {got['peak_kib'] / 1024:7.0f} MiB peak, {peaks[name]:7.0f} MiB above the "
              f"{got['baseline_kib'] / 1024:.0f} MiB after imports")
    return peaks


def measure_first_call(args, message):
    samples = {name: [] for name in CHILD_READERS}
    for _ in range(args.first_call_samples):
        for name in samples:   # one fresh process per sample, the readers taking turns
            samples[name].append(in_child({"what": "first", "reader": name, "sources": [str(message.path)]}))
    print(f"\nfirst call of a process against the next ({message.source}; "
          f"median of {args.first_call_samples} fresh processes each):")
    extra = {}
    for name, got in samples.items():
        first, second = (statistics.median(g[k] for g in got) for k in ("first", "second"))
        extra[name] = statistics.median(g["first"] - g["second"] for g in got)
        print(f"  {name:20s} import {statistics.median(g['import'] for g in got) * 1e3:6.0f} ms, "
              f"first call {first * 1e3:7.1f} ms, next {second * 1e3:6.1f} ms: {extra[name] * 1e3:+.1f} ms")
    return extra


def print_summary(files, messages, synop, peaks, first):
    at_least = lambda target: (lambda r: r >= target)
    at_most = lambda target: (lambda r: r <= target)
    lines = [
        ("files: earth2bufr / read_values", files["read_values"], ">= 1 (aim 2)", at_least(1)),
        ("files: earth2bufr / read_values_arrow", files["read_values_arrow"], ">= 1 (aim 2)", at_least(1)),
        ("files: earth2bufr / read_bufr", files["read_bufr"], ">= 0.67", at_least(1 / 1.5)),
        ("messages: earth2bufr / read_values", messages["read_values"], ">= 1 (aim 2)", at_least(1)),
        ("messages: earth2bufr / read_values_arrow", messages["read_values_arrow"], ">= 1 (aim 2)", at_least(1)),
        ("messages: earth2bufr / read_bufr", messages["read_bufr"], ">= 0.67", at_least(1 / 1.5)),
        ("messages (ed. 4): read_values / object path", messages["read_values / object"], "<= 0.25", at_most(0.25)),
        ("messages (ed. 4): read_values_arrow / object path", messages["read_values_arrow / object"], "<= 0.25",
         at_most(0.25)),
        ("messages (ed. 4): read_bufr / object path", messages["read_bufr / object"], "-", None),
        ("1,056-value SYNOP: read_values / object path", synop["read_values"], "<= 6", at_most(6)),
        ("1,056-value SYNOP: read_values_arrow / object path", synop["read_values_arrow"], "<= 3", at_most(3)),
        ("peak memory: read_values_arrow / read_values", peaks["read_values_arrow"] / peaks["read_values"], "<= 1",
         at_most(1)),
        ("peak memory: earth2bufr / read_values", peaks["earth2bufr"] / peaks["read_values"], "-", None),
    ]
    print("\nratios (time unless said; median of rounds)            measured   target")
    for name, ratio, target, holds in lines:
        verdict = "" if holds is None else ("met" if holds(ratio) else "NOT met")
        print(f"  {name:52s} {ratio:8.2f}   {target:13s} {verdict}")
    for name, ms in first.items():
        target, verdict = ("<= 30 ms", "met" if ms <= 0.030 else "NOT met") if name != "earth2bufr" else ("-", "")
        print(f"  {'first call - next: ' + name:52s} {ms * 1e3:6.1f} ms {target:13s} {verdict}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", type=pathlib.Path, default=CORPUS, help="the shared corpus's files/ folder")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds; the median is reported")
    parser.add_argument("--synop-calls", type=int, default=100, help="calls in a row on the SYNOP message per round")
    parser.add_argument("--free-outside", action="store_true",
                        help="free each result after its timed call (as runs before this option did)")
    parser.add_argument("--first-call-samples", type=int, default=5, help="fresh processes per reader")
    args = parser.parse_args()

    started = time.perf_counter()
    tables = quorvel.default_tables()
    paths = [args.corpus / relative for relative in SATELLITE_FILES]
    print(f"quorvel {metadata.version('quorvel')}, earth2bufr {metadata.version('earth2bufr')} "
          f"({earth2bufr.get_num_threads()} threads), {args.rounds} rounds, results freed "
          + ("after their timed calls" if args.free_outside else "inside their timed calls"))
    with tempfile.TemporaryDirectory(prefix="bench_peers_") as folder:
        messages, passed_over = cut_messages(args.corpus, pathlib.Path(folder))
        print(f"{len(messages)} single messages cut from {len(MESSAGE_SOURCES)} files "
              f"({passed_over} passed over: one of the readers does not decode them)")
        files = measure_files(args, paths)
        message_ratios = measure_messages(args, messages, tables)
        synop = next(m for m in messages if m.source.startswith(pathlib.Path(SYNOP_1056).name))
        synop_ratios = measure_synop(args, synop, tables)
        peaks = measure_memory(paths)
        first = measure_first_call(args, synop)
    print_summary(files, message_ratios, synop_ratios, peaks, first)
    print(f"\n({time.perf_counter() - started:.0f} s in all)")


if __name__ == "__main__":
    main()

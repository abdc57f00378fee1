#!/usr/bin/env python3
"""The data API against the object path, on the same messages, in one run.

Run after `pip install .[pandas]`:
    python3 bench/bench_read.py [--files DIR_OR_GLOB] [--copies 1]

Reports values/s of: the engine alone (arrays only; its first call in the
process, then the best of the rounds), read_values to a DataFrame (on 1 and 2
threads), read_values_arrow to a pyarrow Table (1 thread), and
decode_values_with_tables (one object per value) with the same tables; the
ratios; 2 threads against 1; the engine's bytes per value; and the peak memory
of read_values and read_values_arrow, each in a process of its own.
"""

import argparse
import pathlib
import subprocess
import sys
import time

import numpy as np

import _quorvel
import quorvel
from quorvel import _engine

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best_of(rounds, *works):
    """The fastest of `rounds` calls of each work. The works take turns, so
    that a busy spell of a shared machine weighs on all of them alike."""
    best = [float("inf")] * len(works)
    for _ in range(rounds):
        for i, work in enumerate(works):
            start = time.perf_counter()
            work()
            best[i] = min(best[i], time.perf_counter() - start)
    return best if len(works) > 1 else best[0]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--files", default=str(ROOT / "tests" / "data" / "pdbufr" / "*.bufr"))
    parser.add_argument("--copies", type=int, default=20, help="repeat the file set to make a larger job")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    messages = [m.data for m in quorvel.iter_messages(args.files) if m.error is None and m.edition == 4]
    tables = quorvel.default_tables()
    good = []
    for m in messages:
        try:
            _quorvel.decode_values_with_tables(m, tables)
            good.append(m)
        except ValueError:
            pass
    buffers = good * args.copies
    total_bytes = sum(map(len, buffers))

    def engine(threads):
        return _engine.decode(buffers, tables=tables, threads=threads)

    # The first call of the process gets fresh memory from the system; later
    # calls reuse the blocks earlier ones freed (see README, "Limits").
    start = time.perf_counter()
    values = len(engine(1).value)
    first_call = time.perf_counter() - start
    objects = best_of(args.rounds, lambda: [_quorvel.decode_values_with_tables(m, tables) for m in buffers])
    engine_1, engine_2 = best_of(args.rounds, lambda: engine(1), lambda: engine(2))
    frame, frame_2, arrow = best_of(args.rounds, lambda: quorvel.read_values(buffers, tables=tables, threads=1),
                                    lambda: quorvel.read_values(buffers, tables=tables, threads=2),
                                    lambda: quorvel.read_values_arrow(buffers, tables=tables, threads=1))

    result = engine(1)
    per_value = sum(np.frombuffer(getattr(result, k), dtype=np.uint8).nbytes for k in
                    ("descriptor", "kind", "missing", "value", "raw", "element", "text_rows", "text_of_rows")) / values
    print(f"{len(buffers)} messages, {total_bytes / 1e6:.1f} MB, {values:,} values")
    for name, seconds in (("object path (decode_values_with_tables)", objects),
                          ("engine, 1 thread, first call (fresh memory)", first_call), ("engine, 1 thread", engine_1),
                          ("engine, 2 threads", engine_2), ("read_values to a DataFrame, 1 thread", frame),
                          ("read_values to a DataFrame, 2 threads", frame_2),
                          ("read_values_arrow to a Table, 1 thread", arrow)):
        print(f"  {name:44s} {values / seconds / 1e6:7.2f} M values/s  {seconds:.3f} s")
    print(f"  engine / object path: {objects / engine_1:.1f}x (2 threads: {objects / engine_2:.1f}x; "
          f"first call: {objects / first_call:.1f}x); "
          f"read_values / object path: {objects / frame:.1f}x (2 threads: {objects / frame_2:.1f}x); "
          f"engine 2 threads / 1 thread: {engine_1 / engine_2:.2f}x; "
          f"read_values_arrow / read_values time: {arrow / frame:.2f}")
    print(f"  engine columns: {per_value:.1f} bytes per value")
    peaks = {name: peak_memory(name, args.files, args.copies) for name in ("read_values", "read_values_arrow")}
    print("  peak memory above the imports (own process, 1 thread): " +
          ", ".join(f"{name} {peak / 2**20:.0f} MiB" for name, peak in peaks.items()) +
          f"; arrow / pandas: {peaks['read_values_arrow'] / peaks['read_values']:.2f}")


PEAK = """
import resource, sys, quorvel, pandas, pyarrow
buffers = [m.data for m in quorvel.iter_messages({files!r}) if m.error is None and m.edition == 4] * {copies}
tables = quorvel.default_tables()
with open("/proc/self/statm") as f:   # resident pages now, not the peak of the imports
    before = int(f.read().split()[1]) * resource.getpagesize()
result = quorvel.{name}(buffers, tables=tables, threads=1, errors="skip")
# VmHWM: the peak of this process alone (ru_maxrss would count the parent's peak from before exec)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
print(peak - before)
"""


def peak_memory(name: str, files: str, copies: int) -> int:
    """Octets the peak resident memory of a new process reaches above what it held before
    `name` ran (Linux)."""
    out = subprocess.run([sys.executable, "-c", PEAK.format(files=files, copies=copies, name=name)],
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[-1])


if __name__ == "__main__":
    main()

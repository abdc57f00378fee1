#!/usr/bin/env python3
"""read_bufr on an archive of SYNOP files against pdbufr and a hand-written DecodedValue loop.

Run after `pip install .[test]` (pdbufr and eccodes are optional: without them
that column is left out):
    python3 bench/bench_read_bufr.py [--files 1000] [--messages-per-file 51] [--pdbufr-files 100]

Makes an archive of --files files under a temporary directory, each holding
--messages-per-file single-subset edition-4 SYNOP messages (the messages of
--synop, repeated), and asks every reader the same query: a station
identifier, position, 2 m temperature and station pressure per report, as a
DataFrame. pdbufr is timed once, on the first --pdbufr-files files only (it
is slow), and compared per report; the others are the fastest of --rounds
runs. Last, the engine alone (what read_bufr asks of it, arrays only) on one
and on two threads. Peers side by side in one run; the machine may be shared, so the ratios
mean more than the times.
"""

import argparse
import pathlib
import tempfile
import time
import warnings

import _quorvel
import quorvel
from quorvel import _engine, bundled, wide_table

from bench_read import best_of  # the works take turns

ROOT = pathlib.Path(__file__).resolve().parents[1]

# (read_bufr / pdbufr flat column, descriptor code the hand-written loop looks for)
QUERY = [("#1#wigosLocalIdentifierCharacter", 1128), ("#1#latitude", 5001), ("#1#longitude", 6001),
         ("#1#airTemperature", 12101), ("#1#nonCoordinatePressure", 10004)]
COLUMNS = [name for name, _ in QUERY]


def single_subset_messages(path: pathlib.Path) -> list[bytes]:
    return [m.data for m in quorvel.iter_messages(path)
            if m.error is None and m.edition == 4 and _quorvel.parse_bytes(m.data).number_of_subsets == 1]


def make_archive(directory: pathlib.Path, messages: list[bytes], files: int, per_file: int) -> list[pathlib.Path]:
    paths = []
    for i in range(files):
        path = directory / f"synop_{i:05d}.bufr"
        path.write_bytes(b"".join(messages[(i * per_file + j) % len(messages)] for j in range(per_file)))
        paths.append(path)
    return paths


def hand_written(paths, tables):
    """What a user writes on the object path: one DecodedValue per value, ranks counted by hand."""
    import pandas as pd

    wanted = {code: name for name, code in QUERY}
    rows = []
    for path in paths:
        for m in quorvel.iter_messages(path):
            row = {}
            for v in _quorvel.decode_values_with_tables(m.data, tables):
                name = wanted.get(v.descriptor)
                if name is not None and name not in row:   # the first occurrence: rank 1
                    row[name] = v.data
            rows.append(row)
    return pd.DataFrame(rows, columns=COLUMNS)


def pdbufr_query(paths):
    import pandas as pd
    import pdbufr

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pd.concat([pdbufr.read_bufr(p, columns=COLUMNS, flat=True) for p in paths], ignore_index=True)


def engine_alone(paths, threads):
    """The decoding `read_bufr` asks of the engine for the query (its labels, bundled
    tables), arrays only: how decoding alone scales with threads."""
    buffers = [p.read_bytes() for p in paths]
    choice = bundled.engine_choice()
    labels = wide_table.labels_asked(COLUMNS, None)
    return lambda: _engine.decode(buffers, threads=threads, labels=labels, **choice)


def timed(work, rounds=1):
    """Wall seconds, and the process's CPU seconds (all threads), of the fastest of
    `rounds` calls; the CPU time says more than the wall time on a machine shared
    with other work."""
    best = None
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        result = work()
        took = (time.perf_counter() - wall, time.process_time() - cpu)
        best = took if best is None or took[0] < best[0] else best
    return best, result



def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--synop", default=str(ROOT / "tests" / "data" / "pdbufr" / "synop_three_messages.bufr"))
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--messages-per-file", type=int, default=51)
    parser.add_argument("--pdbufr-files", type=int, default=100)
    parser.add_argument("--threads", type=int, default=None, help="read_bufr threads (default: one per core)")
    parser.add_argument("--rounds", type=int, default=3, help="read_bufr and the loop: the fastest of this many runs")
    args = parser.parse_args()

    messages = single_subset_messages(pathlib.Path(args.synop))
    tables = quorvel.default_tables()
    with tempfile.TemporaryDirectory() as tmp:
        paths = make_archive(pathlib.Path(tmp), messages, args.files, args.messages_per_file)
        size = sum(p.stat().st_size for p in paths)
        print(f"archive: {len(paths)} files, {size / 1e6:.1f} MB, {len(paths) * args.messages_per_file:,} reports")

        quorvel.read_bufr(paths[0], columns=COLUMNS)  # tables are loaded once per process
        ours_s, ours = timed(lambda: quorvel.read_bufr(tmp, columns=COLUMNS, threads=args.threads), args.rounds)
        ours_1_s, _ = timed(lambda: quorvel.read_bufr(tmp, columns=COLUMNS, threads=1), args.rounds)
        hand_s, hand = timed(lambda: hand_written(paths, tables), args.rounds)
        engine_1, engine_2 = best_of(3 * args.rounds, engine_alone(paths, 1), engine_alone(paths, 2))
        reports = len(ours)
        assert len(hand) == reports
        results = [("read_bufr", ours_s, reports), ("read_bufr, 1 thread", ours_1_s, reports),
                   ("hand-written DecodedValue loop", hand_s, reports)]
        try:
            import pdbufr  # noqa: F401
        except Exception as error:
            print(f"  pdbufr left out: {error}")
        else:
            sample = paths[:args.pdbufr_files]
            peer_s, peer = timed(lambda: pdbufr_query(sample))
            assert len(peer) == len(sample) * args.messages_per_file
            results.append((f"pdbufr flat (first {len(sample)} files)", peer_s, len(peer)))

    for name, (wall, cpu), n in results:
        print(f"  {name:42s} {n / wall:10,.0f} reports/s wall ({wall:7.2f} s), {n / cpu:10,.0f} per CPU s "
              f"({cpu:7.2f} s) for {n:,} reports")
    wall_rate = {name: n / wall for name, (wall, _), n in results}
    cpu_rate = {name: n / cpu for name, (_, cpu), n in results}
    for name, _, _ in results[1:]:
        print(f"  read_bufr / {name}: {wall_rate['read_bufr'] / wall_rate[name]:.1f}x wall, "
              f"{cpu_rate['read_bufr, 1 thread'] / cpu_rate[name]:.1f}x CPU (1 thread)")
    print(f"  engine alone: {engine_1:.3f} s on 1 thread, {engine_2:.3f} s on 2 threads: {engine_1 / engine_2:.2f}x")


if __name__ == "__main__":
    main()

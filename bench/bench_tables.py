#!/usr/bin/env python3
"""Table loading against merely reading the same files' bytes.

Run after `pip install .`:  python3 bench/bench_tables.py [--version 36]
Needs Debian's libeccodes-data for the ecCodes directory.

The versioned store (quorvel/tables/wmo_versions) is read by the core only; its load times
come from the native bench, run here when built:
  cmake -S . -B build/bench -G Ninja -DQUORVEL_MODULE=OFF -DQUORVEL_BENCH=ON
  cmake --build build/bench --target bench_versioned_tables
"""

import argparse
import gzip
import pathlib
import subprocess
import time

import quorvel
from _quorvel import TableSet

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions/bufr/tables/0/wmo")


def best_of(repeats, function):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - t)
    return best


def read_all(paths):
    for p in paths:
        with open(p, "rb") as f:
            f.read()


def report(label, load, paths, repeats):
    load_s = best_of(repeats, load)
    read_s = best_of(repeats, lambda: read_all(paths))
    print(f"{label}: {len(paths)} files, load {load_s * 1000:.1f} ms, read bytes {read_s * 1000:.1f} ms, "
          f"ratio {load_s / read_s:.2f}")


def report_store(native_bench: pathlib.Path):
    store = quorvel.WMO_TABLES_DIR.parent / "wmo_versions"
    for path in sorted(store.glob("*.tsv")):
        data = path.read_bytes()
        print(f"{path.name}: {len(data) / 1024:.0f} KiB raw, {len(gzip.compress(data, 9)) / 1024:.0f} KiB compressed")
    if native_bench.is_file():
        subprocess.run([str(native_bench), str(store)], check=True)
    else:
        print(f"{native_bench} not built: see this file's docstring for the load times of the store")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", default="36")
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--native-bench", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "build/bench/bench_versioned_tables")
    args = parser.parse_args()

    directory = (DEFINITIONS / args.version).resolve()
    if directory.is_dir():
        paths = [directory / "element.table", directory / "sequence.def", *sorted((directory / "codetables").iterdir())]
        report(f"from_eccodes({directory})", lambda: TableSet.from_eccodes(str(directory)), paths, args.repeats)
    else:
        print(f"{directory} not found: install Debian's libeccodes-data")

    wmo = quorvel.WMO_TABLES_DIR
    paths = sorted(wmo.glob("BUFRCREX_TableB_en_*.csv")) + sorted(wmo.glob("BUFR_TableD_en_*.csv"))
    report("from_bufr4_45(bundled v45)", lambda: TableSet.from_bufr4_45(str(wmo)), paths, args.repeats)

    report_store(args.native_bench)


if __name__ == "__main__":
    main()

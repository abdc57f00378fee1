"""`quorvel convert -o x.parquet` against `read_bufr(...).to_parquet(...)` on the same
files: the file's size, its row groups, and the time (best of --rounds, in this
process, pandas and pyarrow imported before).

    python3 bench/bench_convert_parquet.py
    python3 bench/bench_convert_parquet.py --rounds 5 FILE...
"""

from __future__ import annotations

import argparse
import pathlib
import tempfile
import time

import pandas  # noqa: F401 (imported before timing, as both sides need it)
import pyarrow.parquet as pq

import quorvel
from quorvel import cli

CORPUS = pathlib.Path("/work/shared/corpus/files/pdbufr")
FILES = ["tests_sample_data_perf_synop.bufr", "tests_sample_data_temp.bufr",
         "tests_sample_data_M02-HIRS-HIRxxx1B-NA-1.0-20181122114854.000000000Z-20181122132602-1304602.bufr",
         "tests_sample_data_perf_aircraft.bufr"]


def best(run, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    files = args.files or [CORPUS / name for name in FILES if (CORPUS / name).exists()]
    print(f"{'file':28} {'rows':>7} {'cols':>5} | {'convert MB':>10} {'groups':>6} {'s':>6} | "
          f"{'to_parquet MB':>13} {'groups':>6} {'s':>6}")
    with tempfile.TemporaryDirectory() as folder:
        by_cli, by_pandas = pathlib.Path(folder, "cli.parquet"), pathlib.Path(folder, "pandas.parquet")
        for path in files:
            command = best(lambda: cli.main(["convert", "-q", str(path), "-o", str(by_cli)]), args.rounds)
            frame = best(lambda: quorvel.read_bufr(path).to_parquet(by_pandas), args.rounds)
            a, b = pq.ParquetFile(by_cli).metadata, pq.ParquetFile(by_pandas).metadata
            print(f"{path.name[-28:]:28} {a.num_rows:7} {a.num_columns:5} | "
                  f"{by_cli.stat().st_size / 1e6:10.2f} {a.num_row_groups:6} {command:6.2f} | "
                  f"{by_pandas.stat().st_size / 1e6:13.2f} {b.num_row_groups:6} {frame:6.2f}")


if __name__ == "__main__":
    main()

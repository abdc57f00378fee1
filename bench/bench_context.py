#!/usr/bin/env python3
"""Values in context: what asking for the qualifiers costs, and the SYNOP recipe
against pdbufr's SYNOP reader.

Run after `pip install .[test]` (pdbufr is optional: without it that line is left out):
    python3 bench/bench_context.py [FILE ...] [--rounds 3]

Default files: DWD's SYNOPs of tests/data (1031 reports, four of whose
temperature sensors are not at 2 m) and, when the shared corpus is beside the
source tree, pdbufr's perf_synop.bufr (15,824 reports). For each file: read_values
without and with context=True, read_bufr of the 2 m temperature by rank and by
condition, recipes.synop, and pdbufr's read_bufr(reader="synop") for its 2 m
temperature (timed once), with the reports where pdbufr's 2 m temperature
comes from a sensor that is not at 2 m. The fastest of --rounds runs; the
machine may be shared, so the ratios mean more than the times.
"""

import argparse
import pathlib
import time

import numpy as np

import quorvel
from quorvel import recipes

from bench_read import best_of

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_FILES = [ROOT / "tests" / "data" / "pdbufr" / "local_tables_dwd_synop.bufr",
                 ROOT.parent / "shared" / "corpus" / "files" / "pdbufr" / "tests_sample_data_perf_synop.bufr"]
AT_2M = "airTemperature[heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform=2]"


def pdbufr_t2m(path: pathlib.Path) -> tuple[float, np.ndarray] | None:
    """pdbufr's SYNOP reader's 2 m temperature per report, and its time; None without pdbufr."""
    try:
        import pdbufr
    except ImportError:
        return None
    start = time.perf_counter()
    frame = pdbufr.read_bufr(str(path), reader="synop", columns=["t2m"])
    return time.perf_counter() - start, frame["t2m"].to_numpy(dtype=float)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for path in args.files or [f for f in DEFAULT_FILES if f.exists()]:
        synop = recipes.synop(path)
        print(f"{path.name}: {len(synop)} reports, {len(quorvel.read_values(path))} values")
        works = {
            "read_values": lambda: quorvel.read_values(path),
            "read_values(context=True)": lambda: quorvel.read_values(path, context=True),
            "read_bufr #1#airTemperature": lambda: quorvel.read_bufr(path, columns=["#1#airTemperature"]),
            "read_bufr airTemperature[...=2]": lambda: quorvel.read_bufr(path, columns=[AT_2M]),
            "recipes.synop": lambda: recipes.synop(path),
        }
        for label, seconds in zip(works, best_of(args.rounds, *works.values())):
            print(f"  {label:34s} {seconds:8.3f} s")
        peer = pdbufr_t2m(path)
        if peer is None:
            continue
        seconds, t2m = peer
        print(f"  {'pdbufr read_bufr(reader=synop) t2m':34s} {seconds:8.3f} s")
        if len(t2m) == len(synop):
            height = synop.airTemperatureSensorHeight.to_numpy()
            not_2m = ~np.isnan(t2m) & ~np.isnan(height) & (height != 2)
            print(f"  pdbufr's t2m from a sensor not at 2 m: {int(not_2m.sum())} reports "
                  f"(heights {sorted(set(height[not_2m].tolist()))})")


if __name__ == "__main__":
    main()

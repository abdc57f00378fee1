"""An archive of real BUFR files decoded to Parquet: in-process with threads
(the `quorvel convert` command line), and through Dask with 1 and 2 workers.

Builds the archive first (under /tmp, never in the repository) by repeating the
files of the shared corpus and of tests/data, one folder per repetition, until
it holds --size-gb. Prints MB/s of BUFR, values/s, the peak RSS of the command
line and the scaling ratio of 2 Dask workers over 1.

    python3 bench/bench_archive.py                     # 1 GB, long form
    python3 bench/bench_archive.py --size-gb 0.2 --form wide
    python3 bench/bench_archive.py --only synop,temp,aircraft,ship,buoy   # in-situ files only (much faster)

On a cluster the Dask part is the same with a scheduler address:
`--scheduler tcp://host:8786` (the files must be at the same path on every worker).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import quorvel
from quorvel import columns, writers

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPORA = [pathlib.Path("/work/shared/corpus/files"), ROOT / "tests" / "data"]


def corpus_files(only: list[str]) -> list[pathlib.Path]:
    """Every file of the corpora that holds at least one BUFR marker (with `only`, whose
    name holds one of those words)."""
    files = []
    for corpus in CORPORA:
        if corpus.is_dir():
            files += [p for p in sorted(corpus.rglob("*")) if p.is_file() and b"BUFR" in p.read_bytes()]
    return [p for p in files if not only or any(word.lower() in p.name.lower() for word in only)]


def build(folder: pathlib.Path, size: int, files: list[pathlib.Path]) -> int:
    """Repetitions of `files` in folder/rep0000, rep0001, ... until `size` octets; returns the repetitions."""
    once = sum(p.stat().st_size for p in files)
    repetitions = max(1, -(-size // once))
    stamp = folder / "archive.json"
    description = {"files": [str(p) for p in files], "repetitions": repetitions}
    if stamp.exists() and json.loads(stamp.read_text()) == description:
        return repetitions
    shutil.rmtree(folder, ignore_errors=True)
    for r in range(repetitions):
        target = folder / f"rep{r:04d}"
        target.mkdir(parents=True)
        for i, p in enumerate(files):
            shutil.copyfile(p, target / f"{i:03d}_{p.name}")
    stamp.write_text(json.dumps(description))
    return repetitions


def counts(files: list[pathlib.Path]) -> tuple[int, int, int]:
    """Values, messages decoded and messages failed in one repetition."""
    decoded = columns.decode([str(p) for p in files], None, None, "skip", None)
    return len(decoded.arrays["value"]), len(decoded.messages) - len(decoded.errors), len(decoded.errors)


def run_command_line(archive: pathlib.Path, out: pathlib.Path, form: str, threads: int) -> tuple[float, int]:
    """`quorvel convert` over the archive: seconds, and its peak RSS in octets."""
    # The wide form of an archive of several kinds: one table per kind, in a directory.
    target = str(out) if form == "long" else f"{out.with_suffix('')}{os.sep}"
    command = [sys.executable, "-m", "quorvel", "convert", "-q", "--errors", "skip", "--threads", str(threads),
               str(archive), "-o", target] + (["--long"] if form == "long" else [])
    start = time.perf_counter()
    process = subprocess.Popen(command, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    tail = process.stderr.read().decode().strip().splitlines()[-1:]
    print(f"  command line: {' '.join(tail)}")
    return seconds, usage.ru_maxrss * 1024


def run_dask(archive: pathlib.Path, out: pathlib.Path, form: str, workers: int, scheduler: str | None,
             meta) -> float:
    import distributed

    import quorvel.dask as qd

    if scheduler is None:
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           dashboard_address=":0")
        client = distributed.Client(cluster)
    else:
        cluster, client = None, distributed.Client(scheduler)
    try:
        client.wait_for_workers(workers)
        read = qd.read_values if form == "long" else qd.read_bufr
        frame = read(str(archive), errors="skip", meta=meta)
        # Categories differ between partitions, so their Arrow dictionaries do too: text columns as strings.
        schema = writers.long_schema() if form == "long" else "infer"
        start = time.perf_counter()
        frame.to_parquet(str(out), write_index=False, schema=schema)
        return time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-gb", type=float, default=1.0, help="archive size (default 1)")
    parser.add_argument("--dir", type=pathlib.Path, default=pathlib.Path("/tmp/quorvel-archive"))
    parser.add_argument("--form", choices=["long", "wide"], default="long",
                        help="long: one row per value (default; one schema); wide: one row per report")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="command line threads")
    parser.add_argument("--scheduler", help="a Dask scheduler address (default: a local cluster)")
    parser.add_argument("--skip", action="append", default=[], choices=["command-line", "dask1", "dask2"])
    parser.add_argument("--only", type=lambda text: text.split(","), default=[],
                        help="comma-separated words: only corpus files whose names hold one (e.g. synop,temp)")
    args = parser.parse_args()

    files = corpus_files(args.only)
    archive = args.dir / "archive"
    repetitions = build(archive, int(args.size_gb * 1e9), files)
    octets = repetitions * sum(p.stat().st_size for p in files)
    values, good, bad = (n * repetitions for n in counts(files))
    print(f"archive: {archive}: {repetitions} x {len(files)} files, {octets / 1e6:.0f} MB, "
          f"{good} messages decodable with the bundled tables, {bad} not, {values / 1e6:.0f} M values")
    print(f"form: {args.form}; {os.cpu_count()} cores; load average {os.getloadavg()[0]:.2f} at the start")

    def report(name: str, seconds: float, extra: str = "") -> None:
        print(f"{name:>22}: {seconds:8.1f} s  {octets / 1e6 / seconds:7.1f} MB/s  "
              f"{values / 1e6 / seconds:6.2f} M values/s{extra}  (load average {os.getloadavg()[0]:.2f})",
              flush=True)

    out = args.dir / "out"
    for name in ("command_line.parquet", "dask1", "dask2"):
        shutil.rmtree(out / name, ignore_errors=True)
    out.mkdir(parents=True, exist_ok=True)
    if "command-line" not in args.skip:
        seconds, rss = run_command_line(archive, out / "command_line.parquet", args.form, args.threads)
        report(f"command line, {args.threads} thr", seconds, f"  peak RSS {rss / 2**20:.0f} MiB")

    meta = None
    if args.form == "wide":   # every column of the archive: the union over one repetition
        meta = quorvel.read_bufr(str(archive / "rep0000"), errors="skip").iloc[:0]
    timings = {}
    for workers in (1, 2):
        if f"dask{workers}" in args.skip:
            continue
        timings[workers] = run_dask(archive, out / f"dask{workers}", args.form, workers, args.scheduler, meta)
        report(f"dask, {workers} worker{'s' if workers > 1 else ''}", timings[workers])
    if len(timings) == 2:
        print(f"scaling, 2 workers over 1: {timings[1] / timings[2]:.2f}x")


if __name__ == "__main__":
    main()

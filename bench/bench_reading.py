"""What reading files piece by piece costs and bounds: the road every path takes
(`quorvel.sources.read_file`) against the mapping it replaced, the command line over
a file of bad markers, and the resident memory of `convert --long` over one large file.

    python3 bench/bench_reading.py                 # all three, on files built under /tmp
    python3 bench/bench_reading.py --part read --size-mb 1000

Parts:
  read     MB/s of cutting a large file into parts: mapped (the former road: a bad
           truncation under it is a SIGBUS) and read in pieces (copied out of the page
           cache), with the file cached; and the same for `quorvel info` end to end.
  markers  `convert --long --errors skip` of a file of N "BUFR" markers and nothing else:
           seconds and peak RSS (a bad message costs O(1) each, once).
  rss      peak RSS of `convert --long` over one file of in-situ data and one of mixed data
           (satellite included), of --size-mb each: bounded by the batch, not the file.
  batches  peak RSS and seconds of the API over the same files (and the shared corpus, when
           there is one beside the source tree): `read_values` whole against `iter_batches`
           (long and wide tables, default rows), each in a process of its own.
"""

from __future__ import annotations

import argparse
import mmap
import os
import pathlib
import subprocess
import sys
import time

from quorvel import sources

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
IN_SITU = [DATA / "pdbufr/synop_multi_subset_uncompressed.bufr", DATA / "pdbufr/synop_three_messages.bufr"]
MIXED = IN_SITU + [DATA / "pdbufr/satellite_hirs_compressed_first_message.bufr",
                   DATA / "pybufrkit/edition3_temp_four_messages.bufr"]
WORK = pathlib.Path("/tmp/quorvel-bench-reading")


def built(name: str, files: list[pathlib.Path], size: int) -> pathlib.Path:
    """A file of `files` repeated to about `size` octets (made once)."""
    path = WORK / f"{name}_{size >> 20}mb.bufr"
    if not path.exists() or path.stat().st_size < size:
        WORK.mkdir(parents=True, exist_ok=True)
        once = b"".join(p.read_bytes() for p in files)
        with open(path, "wb") as out:
            for _ in range(-(-size // len(once))):
                out.write(once)
    return path


def cut_mapped(path: pathlib.Path) -> int:
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        parts, _ = sources.cut(str(path), data, sources.PART_BYTES)
        octets = sum(len(p.data) for p in parts)
        del parts
        return octets


def cut_read(path: pathlib.Path) -> int:
    return sum(len(p.data) for p in sources.read_file(sources.Input(str(path), str(path), None), sources.PART_BYTES)
               if isinstance(p, sources.FilePart))


def best_of(runs: int, work) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_rss(args: list[str], python: bool = False) -> tuple[float, int, int]:
    """Seconds, peak resident octets and status of the command line run with `args`
    (with `python`, of the Python interpreter run with them)."""
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, *([] if python else ["-m", "quorvel"]), *args],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status)


def part_read(size: int) -> None:
    path = built("mixed", MIXED, size)
    mb = path.stat().st_size / 1e6
    # First: a child's peak RSS counts from the fork, so it would count what this process held.
    seconds, rss, _ = peak_rss(["info", "-q", str(path)])
    print(f"quorvel info {mb:.0f} MB (read in pieces): {seconds:6.2f} s, peak RSS {rss / 2**20:.0f} MiB")
    for name, work in (("mapped", cut_mapped), ("read in pieces", cut_read)):
        seconds = best_of(3, lambda: work(path))
        print(f"cut {mb:.0f} MB, {name:>15}: {seconds:6.3f} s  {mb / seconds:8.0f} MB/s")


def part_markers(count: int) -> None:
    path = WORK / f"markers_{count}.bufr"
    WORK.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"BUFR" * count)
    seconds, rss, status = peak_rss(["convert", "-q", "--long", "--errors", "skip", str(path), "-o",
                                     str(WORK / "markers.parquet")])
    print(f"convert --long --errors skip, {count} markers ({path.stat().st_size / 1e6:.0f} MB): "
          f"{seconds:.2f} s, peak RSS {rss / 2**20:.0f} MiB, exit {status}")


def part_rss(size: int) -> None:
    for name, files in (("in-situ", IN_SITU), ("mixed", MIXED)):
        path = built(name, files, size)
        seconds, rss, status = peak_rss(["convert", "-q", "--long", str(path), "-o", str(WORK / f"{name}.parquet")])
        print(f"convert --long {name} {path.stat().st_size / 1e6:.0f} MB: {seconds:.1f} s, "
              f"peak RSS {rss / 2**20:.0f} MiB, exit {status}")


CORPUS = ROOT.parent / "shared" / "corpus" / "files"
API_READS = {
    "read_values": "n = len(quorvel.read_values(source, errors='skip'))",
    "iter_batches": "n = sum(len(t) for t in quorvel.iter_batches(source, errors='skip'))",
    "iter_batches wide": "n = sum(len(t) for t in quorvel.iter_batches(source, wide=True, errors='skip'))",
}


def part_batches(size: int) -> None:
    sources_ = [(name, built(name, files, size)) for name, files in (("in-situ", IN_SITU), ("mixed", MIXED))]
    if CORPUS.is_dir():
        sources_.append(("shared corpus", CORPUS))
    for name, source in sources_:
        octets = sum(p.stat().st_size for p in source.rglob("*.bufr")) if source.is_dir() else source.stat().st_size
        for read, code in API_READS.items():
            seconds, rss, status = peak_rss(["-c", f"import quorvel; source = {str(source)!r}; {code}"], python=True)
            print(f"{read:>17} {name} {octets / 1e6:.0f} MB: {seconds:6.1f} s, peak RSS {rss / 2**20:6.0f} MiB, "
                  f"exit {status}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--part", choices=("read", "markers", "rss", "batches"), action="append")
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--markers", type=int, default=1_000_000)
    args = parser.parse_args()
    for part in args.part or ["markers", "rss", "batches", "read"]:   # "read" maps files in this process: last
        if part == "read":
            part_read(args.size_mb << 20)
        elif part == "markers":
            part_markers(args.markers)
        elif part == "batches":
            part_batches(args.size_mb << 20)
        else:
            part_rss(args.size_mb << 20)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""One message per call, as a feed subscriber decodes: the data API against the object path.

Run after `pip install .[pandas,arrow]`:
    python3 bench/bench_single.py [--files GLOB] [--rounds 30]

Each good edition 4 message of the files is decoded alone, one call each, by
``_quorvel.decode_values_with_tables`` (one object per value, the bundled v45
tables loaded once), ``quorvel.read_values`` and ``quorvel.read_values_arrow``.
The calls take turns, message by message, so that a busy spell of a shared
machine weighs on all of them alike; per message the best of the rounds counts.
Prints per message the times and the ratios to the object path, and the sums.
Also the first call of a fresh process against the next (``--first``).
"""

import argparse
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SYNOP = ROOT / "tests" / "data" / "pdbufr" / "synop_three_messages.bufr"

FIRST_CALL = """
import time, quorvel
data = open({path!r}, 'rb').read()
start = time.perf_counter(); quorvel.read_values(data, threads=1); first = time.perf_counter() - start
start = time.perf_counter(); quorvel.read_values(data, threads=1); second = time.perf_counter() - start
print(first, second)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--files", default=str(SYNOP))
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--first", action="store_true", help="also time the first call of a new process")
    args = parser.parse_args()

    import _quorvel
    import quorvel

    tables = quorvel.default_tables()
    messages = []
    for m in quorvel.iter_messages(args.files):
        if m.error is None and m.edition == 4:
            try:
                messages.append((m, len(_quorvel.decode_values_with_tables(m.data, tables))))
            except ValueError:
                pass
    works = {
        "object path": lambda data: _quorvel.decode_values_with_tables(data, tables),
        "read_values": lambda data: quorvel.read_values(data, threads=1),
        "read_values_arrow": lambda data: quorvel.read_values_arrow(data, threads=1),
    }
    for work in works.values():   # warm: imports, tables, the engine's caches
        work(messages[0][0].data)
    best = {name: [float("inf")] * len(messages) for name in works}
    for _ in range(args.rounds):
        for i, (m, _) in enumerate(messages):
            for name, work in works.items():
                start = time.perf_counter()
                work(m.data)
                best[name][i] = min(best[name][i], time.perf_counter() - start)

    print(f"{len(messages)} messages, best of {args.rounds} rounds, one thread")
    print(f"{'message':<40} {'values':>8} " + " ".join(f"{name:>18}" for name in works) + "   ratios to the object path")
    for i, (m, values) in enumerate(messages):
        base = best["object path"][i]
        times = " ".join(f"{best[name][i] * 1e6:>15.0f} µs" for name in works)
        ratios = "  ".join(f"{best[name][i] / base:.2f}×" for name in works if name != "object path")
        print(f"{pathlib.Path(m.source).name + ':' + str(m.offset):<40} {values:>8} {times}   {ratios}")
    base = sum(best["object path"])
    print("sum: " + "  ".join(f"{name} {sum(t) * 1e3:.2f} ms ({sum(t) / base:.2f}×)" for name, t in best.items()))

    if args.first:
        out = subprocess.run([sys.executable, "-c", FIRST_CALL.format(path=str(SYNOP))], capture_output=True,
                             text=True, check=True).stdout.split()
        first, second = map(float, out)
        print(f"first call of a process: read_values {first * 1e3:.1f} ms, next {second * 1e3:.1f} ms "
              f"(+{(first - second) * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()

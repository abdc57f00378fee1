#!/usr/bin/env python3
"""Speed of parse_all_bytes over a large buffer: real messages repeated with junk between them.

Run after `pip install .`:  python3 bench/bench_split.py [--megabytes 100]
"""

import argparse
import pathlib
import random
import time

import _quorvel
import quorvel

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data"
SAMPLES = ["pdbufr/synop_three_messages.bufr", "pdbufr/synop_multi_subset_uncompressed.bufr",
           "pybufrkit/compressed_satellite.bufr", "pybufrkit/op205_signify_character.bufr",
           "pybufrkit/contrived_small.bufr"]


def sample_messages():
    out = []
    for name in SAMPLES:
        data = (DATA / name).read_bytes()
        out += [m.data for m in quorvel.iter_messages(data) if m.error is None and m.edition == 4]
    return out


def build_buffer(megabytes, messages):
    rng = random.Random(1)
    junk = bytes(rng.randrange(256) for _ in range(4096)).replace(b"B", b"b")
    parts, size, count = [], 0, 0
    while size < megabytes * 1_000_000:
        m = messages[count % len(messages)]
        gap = junk[: rng.randrange(0, 200)]
        parts += [gap, m]
        size += len(gap) + len(m)
        count += 1
    return b"".join(parts), count


def best_of(repeats, function):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    buffer, count = build_buffer(args.megabytes, sample_messages())
    mb = len(buffer) / 1e6
    seconds, messages = best_of(args.repeats, lambda: _quorvel.parse_all_bytes(buffer))
    assert len(messages) == count
    print(f"parse_all_bytes: {mb:.1f} MB, {count} messages in {seconds * 1000:.1f} ms: "
          f"{mb / seconds:,.0f} MB/s, {count / seconds:,.0f} messages/s")

    junk_only = buffer.replace(b"BUFR", b"bufr")
    seconds, none = best_of(args.repeats, lambda: _quorvel.parse_all_bytes(junk_only))
    assert none == []
    print(f"marker scan alone (no marker in {mb:.1f} MB): {mb / seconds:,.0f} MB/s")


if __name__ == "__main__":
    main()

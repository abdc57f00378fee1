#!/usr/bin/env python3
"""Values per second of the decode functions, and memory retained per value.

Run after `pip install .` (ecCodes definitions from Debian's libeccodes-data):
    python3 bench/bench_decode.py [--messages DIR] [--seconds 3] [--eccodes]

--eccodes also decodes every message with ecCodes' Python bindings (`pip install eccodes`),
side by side, fetching every data key's values as Python objects.
"""

import argparse
import gc
import pathlib
import time
import tracemalloc

import _quorvel
from _quorvel import TableSet

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus" / "reference-decodes" / "messages"
DEFINITIONS = "/usr/share/eccodes/definitions"


def load_messages(directory: pathlib.Path):
    messages = []
    for path in sorted(directory.glob("*.bufr")):
        data = path.read_bytes()
        try:
            header = _quorvel.parse_all_bytes(data)[0]
            tables = TableSet.from_definitions(DEFINITIONS, header)
            count = len(_quorvel.decode_values_with_tables(data, tables))
        except ValueError:
            continue  # messages the module refuses (too short a section 4) are not timed
        messages.append((path.name, data, header, tables, count))
    return messages


def rate(seconds_per_round, messages, decode):
    """Values per second over repeated rounds of decoding every message once."""
    values = sum(m[4] for m in messages)
    rounds, start = 0, time.perf_counter()
    while True:
        for m in messages:
            decode(m)
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds_per_round:
            return values * rounds / elapsed


def retained_bytes_per_value(messages):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    kept = [_quorvel.decode_values_with_tables(m[1], m[3]) for m in messages]
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return (after - before) / sum(len(k) for k in kept)


def eccodes_decoder():
    import eccodes

    def decode(m):
        handle = eccodes.codes_new_from_message(m[1])
        try:
            eccodes.codes_set(handle, "unpack", 1)
            iterator = eccodes.codes_bufr_keys_iterator_new(handle)
            count = 0
            while eccodes.codes_bufr_keys_iterator_next(iterator):
                key = eccodes.codes_bufr_keys_iterator_get_name(iterator)
                if key.count("->"):  # attributes of a value, not values
                    continue
                size = eccodes.codes_get_size(handle, key)
                if size == 1:
                    eccodes.codes_get(handle, key)
                else:
                    list(eccodes.codes_get_array(handle, key))
                count += size
            eccodes.codes_bufr_keys_iterator_delete(iterator)
            return count
        finally:
            eccodes.codes_release(handle)

    return decode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=pathlib.Path, default=CORPUS if CORPUS.is_dir() else ROOT / "tests/data")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--eccodes", action="store_true")
    args = parser.parse_args()

    messages = load_messages(args.messages)
    groups = {
        "all": messages,
        "compressed": [m for m in messages if m[2].compressed_data],
        "uncompressed": [m for m in messages if not m[2].compressed_data],
    }
    print(f"{len(messages)} messages, {sum(m[4] for m in messages):,} values "
          f"({sum(m[4] for m in groups['compressed']):,} compressed, {sum(m[4] for m in groups['uncompressed']):,} uncompressed)")
    with_tables = lambda m: _quorvel.decode_values_with_tables(m[1], m[3])
    with_definitions = lambda m: _quorvel.decode_values_with_definitions(m[1], DEFINITIONS)
    ecc = eccodes_decoder() if args.eccodes else None
    for name, group in groups.items():
        ours = rate(args.seconds, group, with_tables)
        line = f"{name:>12}: decode_values_with_tables {ours / 1e6:7.2f} M values/s"
        line += f", decode_values_with_definitions {rate(args.seconds, group, with_definitions) / 1e6:6.2f} M values/s"
        if ecc is not None:
            theirs = rate(args.seconds, group, ecc)
            line += f", ecCodes {theirs / 1e6:6.3f} M values/s (ours / ecCodes = {ours / theirs:,.0f})"
        print(line)
    print(f"retained memory: {retained_bytes_per_value(messages):.1f} bytes per value (objects and list slots)")


if __name__ == "__main__":
    main()

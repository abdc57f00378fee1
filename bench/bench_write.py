#!/usr/bin/env python3
"""Writing real messages: values/s of quorvel.write_bufr (and of the engine's write alone)
against the engine's reading of the same messages, and against ecCodes' Python API
writing the same messages key by key. One run; ratios.

Run after `pip install .` (ecCodes' Python bindings, `pip install eccodes`, for the peer):
    python3 bench/bench_write.py [--rounds 3] [--no-eccodes]

ecCodes writes the way its users write: a new message from the BUFR4 sample, the header
keys, the delayed replication factors and the descriptors set, every data key of the
decoded original set to its values, then packed. Only that is timed, not the decoding.
Every figure is the best of --rounds rounds, ecCodes' too (one round swung by half on a
shared machine); a round repeats its work for at least 0.05 s, and the writers take turns
within each round, so that a ratio is taken at the machine's same speeds.
"""

import argparse
import os
import pathlib
import time
import warnings

# One thread of numpy's BLAS: its idle threads spin beside a single-threaded bench on a
# machine of few cores, and are no part of either writer.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorvel  # noqa: E402
from quorvel import _engine, bundled  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data" / "pdbufr"
KINDS = {
    "satellite (compressed HIRS)": DATA / "satellite_hirs_compressed_first_message.bufr",
    "SYNOP": DATA / "synop_multi_subset_uncompressed.bufr",
    "TEMP": DATA / "temp_seven_messages.bufr",
    "aircraft (compressed)": DATA / "aircraft_compressed.bufr",
}


def round_time(work, least=0.05):
    """The time of one `work()` in a round that repeats it for at least `least` seconds
    (one SYNOP message is written in about 0.1 ms, too short a time to take alone on a
    shared machine)."""
    start, times = time.perf_counter(), 0
    while True:
        work()
        times += 1
        spent = time.perf_counter() - start
        if spent >= least:
            return spent / times


def best_times(rounds, works):
    """The time of one call of each of `works` (name -> work), the best of `rounds`
    rounds. The works take turns within each round: on a shared machine whose speed
    changes from second to second, a ratio of two of them is then taken at the same
    speeds, not at two moments."""
    best = dict.fromkeys(works, float("inf"))
    for _ in range(rounds):
        for name, work in works.items():
            best[name] = min(best[name], round_time(work))
    return best


def engine_write_arguments(values, messages):
    from quorvel import writing

    return writing._write_arguments(values, messages, None), writing._table_choice(None, None)


# --- ecCodes, key by key -------------------------------------------------------------------

HEADER_KEYS = ("edition", "masterTableNumber", "bufrHeaderCentre", "bufrHeaderSubCentre", "updateSequenceNumber",
               "dataCategory", "internationalDataSubCategory", "dataSubCategory", "masterTablesVersionNumber",
               "localTablesVersionNumber", "typicalYear", "typicalMonth", "typicalDay", "typicalHour",
               "typicalMinute", "typicalSecond", "numberOfSubsets", "observedData", "compressedData")
READ_ONLY = ("ReplicationFactor", "dataPresentIndicator", "operator")
FACTOR_KEYS = ("delayedDescriptorReplicationFactor", "shortDelayedDescriptorReplicationFactor",
               "extendedDelayedDescriptorReplicationFactor")


def eccodes_contents(ec, message: bytes):
    """What a user has after decoding a message with ecCodes: header keys, factors,
    descriptors, and every data key with its values."""
    handle = ec.codes_new_from_message(message)
    try:
        ec.codes_set(handle, "unpack", 1)
        header = {}
        for key in HEADER_KEYS:
            try:
                header[key] = ec.codes_get(handle, key)
            except ec.CodesInternalError:
                pass
        if header.get("edition", 4) < 4:  # editions 2 and 3 keep a year of century, and no seconds
            header.pop("typicalYear", None)
            header.pop("typicalSecond", None)
            header["typicalYearOfCentury"] = ec.codes_get(handle, "typicalYearOfCentury")
        factors = {}
        for key in FACTOR_KEYS:
            try:
                factors["input" + key[0].upper() + key[1:]] = ec.codes_get_array(handle, key)
            except ec.CodesInternalError:
                pass
        descriptors = ec.codes_get_array(handle, "unexpandedDescriptors")
        iterator = ec.codes_bufr_keys_iterator_new(handle)
        names = []
        while ec.codes_bufr_keys_iterator_next(iterator):
            names.append(ec.codes_bufr_keys_iterator_get_name(iterator))
        ec.codes_bufr_keys_iterator_delete(iterator)
        data = []
        for key in names[names.index("unexpandedDescriptors") + 1:]:
            # Factors are set above, by their input keys; indicators and operators are read-only.
            if "->" in key or key == "subsetNumber" or any(part in key for part in READ_ONLY):
                continue
            if ec.codes_get_native_type(handle, key) is str:
                data.append((key, ec.codes_get_string_array(handle, key), True))
            else:
                data.append((key, ec.codes_get_array(handle, key), False))
        return header, factors, descriptors, data
    finally:
        ec.codes_release(handle)


def eccodes_write(ec, contents):
    header, factors, descriptors, data = contents
    handle = ec.codes_bufr_new_from_samples("BUFR4" if header.get("edition", 4) == 4 else "BUFR3")
    try:
        for key, value in header.items():
            if key != "edition":
                ec.codes_set(handle, key, value)
        for key, value in factors.items():
            ec.codes_set_array(handle, key, value)
        ec.codes_set_array(handle, "unexpandedDescriptors", descriptors)
        for key, value, is_text in data:
            try:
                if is_text:
                    ec.codes_set_string_array(handle, key, list(value)) if len(value) > 1 else \
                        ec.codes_set_string(handle, key, value[0])
                elif len(value) > 1:
                    ec.codes_set_array(handle, key, value)
                else:
                    ec.codes_set(handle, key, value[0])
            except ec.CodesInternalError:
                pass  # keys ecCodes lets no one set (a value a bitmap marks); the rest are written
        ec.codes_set(handle, "pack", 1)
        return ec.codes_get_message(handle)
    finally:
        ec.codes_release(handle)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-eccodes", action="store_true")
    args = parser.parse_args()
    ec = None
    if not args.no_eccodes:
        try:
            import eccodes as ec
        except ImportError:
            print("ecCodes' Python bindings are not installed: no peer")
    print(f"{'kind':30} {'values':>9} {'read M/s':>9} {'write M/s':>10} {'engine M/s':>11} "
          f"{'write/read':>10} {'ecCodes k/s':>12} {'write/ecCodes':>14}")
    for kind, path in KINDS.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            values = quorvel.read_values(path)
        messages = quorvel.read_messages(path)
        count = len(values)
        data = [m.data for m in quorvel.iter_messages(path) if not m.error]
        arguments, choice = engine_write_arguments(values, messages)
        works = {"read": lambda: _engine.decode([path.read_bytes()], threads=1, **bundled.engine_choice()),
                 "write": lambda: quorvel.write_bufr(values, messages),
                 "engine": lambda: _engine.write(*arguments, **choice)}
        contents, peer_values, refused = [], 0, 0
        if ec is not None:
            # Messages ecCodes cannot write (it refuses some bitmaps) are left out of its count.
            per_message = np.bincount(values["message"].to_numpy(), minlength=len(data) + 1)[1:]
            for number, message in enumerate(data):
                try:
                    content = eccodes_contents(ec, message)
                    eccodes_write(ec, content)
                except Exception:  # a peer's failure is counted, not fatal
                    refused += 1
                    continue
                contents.append(content)
                peer_values += int(per_message[number])
            if contents:
                works["ecCodes"] = lambda: [eccodes_write(ec, c) for c in contents]
        best = best_times(args.rounds, works)
        read, write, engine = best["read"], best["write"], best["engine"]
        line = (f"{kind:30} {count:9d} {count / read / 1e6:9.2f} {count / write / 1e6:10.2f} "
                f"{count / engine / 1e6:11.2f} {read / write:10.2f}")
        if contents:
            peer = best["ecCodes"]
            line += f" {peer_values / peer / 1e3:12.1f} {(count / write) / (peer_values / peer):14.1f}x"
        if refused:
            line += f"  (ecCodes refused {refused} of {len(data)} messages)"
        print(line, flush=True)
    print("write/read: the values/s of write_bufr over those of the engine's reading (decode, one thread);")
    print("write/ecCodes: how many times as fast write_bufr is as ecCodes writing the same messages key by key.")


if __name__ == "__main__":
    main()

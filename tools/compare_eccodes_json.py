#!/usr/bin/env python3
"""Compare quorvel.read_values with ecCodes' `bufr_dump -ja`, value by value.

ecCodes (Debian's libeccodes-tools) is run as a black box on one message at a
time; its JSON with all attributes gives every data value with its code and its
position ("index"); uncompressed subsets each follow a `subsetNumber` entry,
and in compressed data each element's value is a scalar (the same for every
subset) or one value per subset. (The flat form, -jf, leaves out attributes
such as the quality values a 2 22 000 bitmap marks.)

    python3 tools/compare_eccodes_json.py FILE_OR_DIR ... [--edition 3]
        [--sample-per-template N] [--definitions ROOT] [--show N] [--json OUT]
    python3 tools/compare_eccodes_json.py FILE ... --write-reference OUT.json

Compared as in the shared reference decodes: operators ecCodes lists without
data ("operator" entries) and associated fields (nested attributes in ecCodes,
descriptor 999999 here) are left out; codes must be equal (an ecCodes entry
without a code, such as a value read through a bitmap marker or 2 05 YYY
characters, matches any code); numbers as ecCodes prints them (six significant
digits: a difference past those goes unseen); missing equals
missing; texts equal after removing trailing white space and NULs. Differences
the README documents are accepted: a class 31 value ecCodes calls missing
(all bits one) is a number here.

Prints one line per message that is not in agreement and the totals:
`N agree, M differ, K quorvel errors, E ecCodes errors`.
"""

from __future__ import annotations

import argparse
import collections
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile

import quorvel
from quorvel import _engine

FILL = " \t\n\r\x0b\x0c\x00"


class EccodesFailed(Exception):
    """bufr_dump could not decode the message."""


# --- the two sequences: [(code, value)] per message, subsets concatenated --------

def eccodes_values(data: bytes, compressed: bool, subsets: int, timeout: float = 300) -> list[tuple[int, object]]:
    """The values bufr_dump -ja gives for one message, in data order (code 0: no code given)."""
    with tempfile.NamedTemporaryFile(suffix=".bufr") as f:
        f.write(data)
        f.flush()
        try:
            done = subprocess.run(["bufr_dump", "-ja", f.name], capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise EccodesFailed(f"bufr_dump timed out after {timeout} s") from None
    if done.returncode != 0 or b"ECCODES ERROR" in done.stderr:
        lines = done.stderr.decode("utf-8", "replace").strip().splitlines() or [f"exit status {done.returncode}"]
        raise EccodesFailed(lines[0][:200])
    entries = json.loads(done.stdout.decode("utf-8", "replace"))["messages"]
    if compressed:
        return _compressed_values(entries, subsets)
    return [(code, value) for code, value in _entry_values(entries)]


def _entry_values(tree):
    """(code, value) in data order. The dump nests entries in lists (its
    structure) and attributes in the element they belong to (associated fields
    with their 0 31 021, values a bitmap marks, repeated at every element they
    qualify); the "index" of each entry gives its data position, so everything
    is flattened, deduplicated and sorted by it. Header keys carry no index."""
    subset = 0
    found: dict[tuple[int, int], tuple[int, object]] = {}

    def collect(node) -> None:
        nonlocal subset
        if isinstance(node, list):
            for item in node:
                collect(item)
            return
        if not isinstance(node, dict):
            return
        if node.get("key") == "subsetNumber":
            subset += 1
        elif "index" in node and node.get("key") != "operator":
            found.setdefault((subset, node["index"]), (int(node.get("code", 0)), node["value"]))
        for nested in node.values():
            if isinstance(nested, (dict, list)):
                collect(nested)

    collect(tree)
    for _, (code, value) in sorted(found.items()):
        if code != 999999:
            yield code, value


def _compressed_values(entries: list[dict], subsets: int) -> list[tuple[int, object]]:
    columns = []
    for code, value in _entry_values(entries):
        if isinstance(value, list):
            if len(value) != subsets:
                raise EccodesFailed(f"element {code:06d} has {len(value)} values for {subsets} subsets")
            columns.append((code, value))
        else:
            columns.append((code, [value] * subsets))
    return [(code, values[s]) for s in range(subsets) for code, values in columns]


def quorvel_values(frame) -> list[tuple[int, object]]:
    """read_values rows of one message without operator markers and associated fields."""
    kept = frame[(frame["kind"] != "marker") & (frame["kind"] != "associated")]
    out = []
    for descriptor, kind, value, text, missing in zip(kept["descriptor"].tolist(), kept["kind"].tolist(),
                                                      kept["value"].tolist(), kept["text"].tolist(),
                                                      kept["missing"].tolist()):
        if kind == "text":
            out.append((descriptor, None if missing or not isinstance(text, str) else text))
        else:
            out.append((descriptor, None if missing else value))
    return out


# --- comparing ------------------------------------------------------------------

def same_value(reference, candidate) -> bool:
    """bufr_dump prints floating values with six significant digits (C's %g):
    a number agrees when it is within half a unit of the sixth digit of what
    ecCodes printed (ecCodes scales by multiplying, so a value on a tie such
    as 51.79535 may print either way)."""
    if reference is None or candidate is None:
        return reference is None and candidate is None
    if isinstance(reference, str) or isinstance(candidate, str):
        return (isinstance(reference, str) and isinstance(candidate, str)
                and reference.rstrip(FILL) == candidate.rstrip(FILL))
    if float(candidate) == reference:
        return True
    if reference == 0:
        return False
    half_digit = 0.5 * 10.0 ** (math.floor(math.log10(abs(reference))) - 5)
    return abs(float(candidate) - reference) <= half_digit * (1 + 1e-9)


def documented_difference(code: int, reference, candidate) -> bool:
    """Class 31 values are never missing here; ecCodes calls all ones missing."""
    return reference is None and code // 1000 == 31 and isinstance(candidate, float)


def compare_sequences(reference: list, candidate: list, show: int = 0, same=same_value) -> dict:
    """'agree', or 'differ' with where and how; `same(reference, candidate)` compares two values."""
    mismatches = []
    for i in range(max(len(reference), len(candidate))):
        if i >= len(reference) or i >= len(candidate):
            mismatches.append(i)
            break
        code, value = reference[i]
        c_code, c_value = candidate[i]
        if code not in (0, c_code):
            mismatches.append(i)
            break  # out of step: later positions say nothing
        if not same(value, c_value) and not documented_difference(code, value, c_value):
            mismatches.append(i)
    result = {"status": "agree" if not mismatches else "differ", "reference_count": len(reference),
              "candidate_count": len(candidate)}
    if mismatches:
        def at(seq, i):
            return f"{seq[i][0]:06d}={seq[i][1]!r:.60}" if i < len(seq) else "(end)"

        i = mismatches[0]
        result["mismatch_count"] = len(mismatches)
        result["detail"] = (f"value {i}: ecCodes {at(reference, i)}, quorvel {at(candidate, i)}; "
                            f"{len(reference)} vs {len(candidate)} values, {len(mismatches)} mismatching")
        result["mismatches"] = [f"{j}: {at(reference, j)} | {at(candidate, j)}" for j in mismatches[:show]]
    return result


def decode(data: bytes, definitions: str | None):
    """(read_values frame, None) or (None, error text)."""
    frame = quorvel.read_values(data, definitions=definitions, errors="skip", threads=1)
    if frame.attrs["errors"]:
        return None, frame.attrs["errors"][0]["error"]
    return frame, None


def compare_message(data: bytes, definitions: str | None = None, local_definitions: str | None = None,
                    show: int = 0) -> dict:
    """Decode one message with read_values and with bufr_dump and compare. A message
    that names local tables and fails with `definitions` is counted as needing them
    and read again with `local_definitions` (when given)."""
    header = _engine.parse_header(data)
    result = {"edition": header["edition"], "centre": header["centre"], "compressed": bool(header["compressed"]),
              "subsets": header["subsets"], "master_version": header["master_version"],
              "local_version": header["local_version"]}
    frame, error = decode(data, definitions)
    if error is not None and header["local_version"] != 0 and local_definitions:
        result.update(needs_local=True, first_error=error)
        frame, error = decode(data, local_definitions)
    if error is not None:
        result.update(status="quorvel error", detail=error)
        return result
    try:
        reference = eccodes_values(data, result["compressed"], header["subsets"])
    except EccodesFailed as failure:
        result.update(status="ecCodes error", detail=str(failure))
        return result
    result.update(compare_sequences(reference, quorvel_values(frame), show))
    return result


# --- choosing the messages ------------------------------------------------------

def section3_descriptors(data: bytes) -> tuple[int, ...]:
    """The unexpanded descriptors of a message of edition 2, 3 or 4, as FXXYYY numbers."""
    section1 = 8
    flag_octet = 9 if data[7] >= 4 else 7  # "section 2 present" moved in edition 4
    section2 = section1 + int.from_bytes(data[section1:section1 + 3], "big")
    section3 = section2
    if data[section1 + flag_octet] & 0x80:
        section3 += int.from_bytes(data[section2:section2 + 3], "big")
    end = section3 + int.from_bytes(data[section3:section3 + 3], "big")
    area = data[section3 + 7:end]
    return tuple((a >> 6) * 100000 + (a & 0x3F) * 1000 + b for a, b in zip(area[0::2], area[1::2]))


def template(data: bytes) -> tuple:
    """What makes two messages alike: edition, compression, descriptors."""
    header = _engine.parse_header(data)
    return (header["edition"], bool(header["compressed"]), section3_descriptors(data))


def distinct_messages(sources: list[str], edition: int | None):
    """(source, number, data) of every distinct well-framed message, first occurrence."""
    seen = set()
    for m in quorvel.iter_messages(sources):
        if m.error is not None or (edition is not None and m.edition != edition):
            continue
        digest = hashlib.sha256(m.data).digest()
        if digest in seen:
            continue
        seen.add(digest)
        yield m


def sample(messages, per_template: int):
    """The first `per_template` messages of each template, smallest first among equals in order."""
    taken = collections.Counter()
    for m in messages:
        try:
            key = template(m.data)
        except ValueError:
            key = ("unreadable",)
        if per_template and taken[key] >= per_template:
            continue
        taken[key] += 1
        yield m


def write_reference(sources: list[str], out: str) -> None:
    """bufr_dump's values of every message of each file, as JSON: {file name: [[[code, value], ...] per message]}
    (how the reference values under tests/data/ were made)."""
    reference = {}
    for source in sources:
        messages = []
        for m in quorvel.iter_messages(source):
            header = _engine.parse_header(m.data)
            messages.append(eccodes_values(m.data, bool(header["compressed"]), header["subsets"]))
        reference[os.path.basename(source)] = messages
    with open(out, "w") as fh:  # one line per message
        fh.write("{\n" + ",\n".join(
            f"{json.dumps(name)}: [\n" + ",\n".join(json.dumps(values) for values in messages) + "\n]"
            for name, messages in reference.items()) + "\n}\n")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("sources", nargs="+", help="files or directories of BUFR messages")
    ap.add_argument("--edition", type=int, help="only messages of this edition")
    ap.add_argument("--sample-per-template", type=int, default=0,
                    help="compare at most N messages per (edition, compression, descriptors); 0: all")
    ap.add_argument("--definitions", help="decode with tables from this ecCodes-style root (default: bundled)")
    ap.add_argument("--local-definitions", default="/usr/share/eccodes/definitions",
                    help="root to read a message with when it names local tables and fails otherwise "
                         "(default %(default)s; '' for none)")
    ap.add_argument("--show", type=int, default=0, help="list up to N mismatching positions")
    ap.add_argument("--json", help="write the results here")
    ap.add_argument("--write-reference", metavar="JSON",
                    help="instead of comparing, write bufr_dump's values of every message of the given files")
    args = ap.parse_args(argv)
    if args.write_reference:
        write_reference(args.sources, args.write_reference)
        return 0

    results = []
    for m in sample(distinct_messages(args.sources, args.edition), args.sample_per_template):
        try:
            r = compare_message(m.data, args.definitions, args.local_definitions, args.show)
        except ValueError as error:
            r = {"status": "quorvel error", "detail": str(error), "compressed": None, "centre": None}
        r.update(file=m.source, offset=m.offset, length=m.length)
        results.append(r)
        if r["status"] != "agree":
            print(f"{os.path.basename(r['file'])}@{r['offset']} {r['status']}: {r.get('detail', '')}")
            for line in r.get("mismatches", []):
                print("    " + line)
    by = collections.defaultdict(collections.Counter)
    for r in results:
        by["compressed" if r.get("compressed") else "uncompressed"][r["status"]] += 1
        by[f"centre {r.get('centre')}"][r["status"]] += 1
        if r.get("needs_local"):
            by["needing local tables"][r["status"]] += 1
    for text, count in collections.Counter(r["first_error"] for r in results if r.get("needs_local")).most_common():
        print(f"{count:5d} needed local tables; with the bundled ones: {text}")
    for label in sorted(by):
        print(f"{label:16} " + ", ".join(f"{n} {s}" for s, n in sorted(by[label].items())))
    n = collections.Counter(r["status"] for r in results)
    print(f"{n['agree']} agree, {n['differ']} differ, {n['quorvel error']} quorvel errors, "
          f"{n['ecCodes error']} ecCodes errors ({len(results)} messages)")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(results, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

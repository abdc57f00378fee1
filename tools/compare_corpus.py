#!/usr/bin/env python3
"""Every distinct edition 4 message of a corpus through read_values with the
bundled defaults, checked against ecCodes.

    python3 tools/compare_corpus.py [--corpus ../shared/corpus] [--show N] [--json OUT]

For each distinct message (by its octets): decode it with
`quorvel.read_values(data, errors="skip")` (bundled tables, no definitions).
It is compared with the corpus's reference decode where there is one
(reference-decodes/reference/<sha256>.json, full precision: numbers within
1e-9 relative), else with `bufr_dump -ja` (see compare_eccodes_json.py; six
significant digits). A message that fails with the bundled tables and declares
local tables is counted as needing them and decoded again with
`definitions=/usr/share/eccodes/definitions`, then compared the same way.

Ends with: decoded / agree / differ / need local tables (and how those fared),
quorvel errors, and messages ecCodes itself cannot decode.
"""

from __future__ import annotations

import argparse
import collections
import hashlib
import json
import math
import os
import sys

import quorvel
from quorvel import _engine

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_eccodes_json as eccodes  # noqa: E402

DEFINITIONS = "/usr/share/eccodes/definitions"


def same_full_precision(reference, candidate) -> bool:
    """The reference decodes keep every digit: numbers agree within 1e-9 relative."""
    if isinstance(reference, (int, float)) and isinstance(candidate, float):
        return math.isclose(float(reference), candidate, rel_tol=1e-9, abs_tol=1e-12)
    return eccodes.same_value(reference, candidate)


def reference_values(reference: dict) -> list[tuple[int, object]]:
    """The reference decode's values without operators and associated fields, subsets concatenated."""
    out = []
    for rows in reference["data"]:
        for row in rows:
            tag = row[2] if len(row) > 2 else None
            if tag not in ("op", "assoc") and row[0] != 999999:
                out.append((row[0], row[1]))
    return out


def check(data: bytes, reference: dict | None, definitions: str | None, show: int) -> dict:
    frame, error = eccodes.decode(data, definitions)
    if error is not None:
        return {"status": "quorvel error", "detail": error}
    candidate = eccodes.quorvel_values(frame)
    if reference is not None:
        result = eccodes.compare_sequences(reference_values(reference), candidate, show, same_full_precision)
        result["against"] = "reference decode"
        return result
    header = _engine.parse_header(data)
    try:
        expected = eccodes.eccodes_values(data, bool(header["compressed"]), header["subsets"])
    except eccodes.EccodesFailed as failure:
        return {"status": "ecCodes error", "detail": str(failure)}
    result = eccodes.compare_sequences(expected, candidate, show)
    result["against"] = "bufr_dump -ja"
    return result


def distinct_edition4(files_dir: str):
    seen = set()
    for m in quorvel.iter_messages(files_dir):
        if m.error is None and m.edition == 4:
            sha = hashlib.sha256(m.data).hexdigest()
            if sha not in seen:
                seen.add(sha)
                yield sha, m


def main(argv=None) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corpus", default=os.path.join(here, "..", "..", "shared", "corpus"))
    ap.add_argument("--show", type=int, default=0)
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    oracle = os.path.join(args.corpus, "reference-decodes")
    index = {e["sha256"]: e for e in json.load(open(os.path.join(oracle, "index.json")))["messages"]}

    results = []
    for sha, m in distinct_edition4(os.path.join(args.corpus, "files")):
        entry = index.get(sha, {})
        reference = None
        if entry.get("kept") and entry.get("reference_ok"):
            with open(os.path.join(oracle, "reference", sha + ".json")) as fh:
                reference = json.load(fh)
        r = check(m.data, reference, None, args.show)
        r.update(sha256=sha, file=os.path.basename(m.source), offset=m.offset,
                 eccodes_ok=entry.get("eccodes_ok"), local_version=_engine.parse_header(m.data)["local_version"])
        if r["status"] == "quorvel error" and r["local_version"] != 0:
            r["bundled_error"] = r["detail"]
            again = check(m.data, reference, DEFINITIONS, args.show)
            r.update(again, needs_local=True)
        results.append(r)
        if r["status"] != "agree":
            print(f"{sha[:12]} {r['file']}@{r['offset']} {r['status']}: {r.get('detail', '')}")
            for line in r.get("mismatches", []):
                print("    " + line)

    local = [r for r in results if r.get("needs_local")]
    bundled = [r for r in results if not r.get("needs_local")]
    n = collections.Counter(r["status"] for r in bundled)
    print(f"\n{len(results)} distinct edition 4 messages; with the bundled defaults: "
          f"{n['agree'] + n['differ'] + n['ecCodes error']} decoded, {n['agree']} agree, {n['differ']} differ, "
          f"{n['quorvel error']} quorvel errors ({n['ecCodes error']} of the decoded ones ecCodes cannot decode)")
    ln = collections.Counter(r["status"] for r in local)
    print(f"{len(local)} need local tables; with definitions={DEFINITIONS}: "
          f"{ln['agree']} agree, {ln['differ']} differ, {ln['quorvel error']} quorvel errors")
    against = collections.Counter((r.get("against"), r["status"]) for r in results)
    print("compared against: " + ", ".join(f"{a}: {n} {s}" for (a, s), n in sorted(against.items(), key=str)))
    errors = collections.Counter(r["detail"] for r in results if r["status"] == "quorvel error")
    for text, count in errors.most_common():
        print(f"  {count:4d} quorvel error: {text}")
    bundled_errors = collections.Counter(r["bundled_error"] for r in local)
    for text, count in bundled_errors.most_common():
        print(f"  {count:4d} needing local tables, bundled error: {text}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(results, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Run `quorvel info` and `quorvel decode` on every file under some folders and
count the outcomes: no run may end in a traceback.

    python3 tools/sweep_cli.py ../shared/corpus/files [--definitions ROOT] [--json OUT]

Output of the commands is discarded; for each command the exit status and the
first line of its error are kept, and the totals are printed per error text
(numbers in the text replaced by N, so that like errors count together).
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import re
import subprocess
import sys


def run(command: list[str]) -> dict:
    done = subprocess.run([sys.executable, "-m", "quorvel", *command], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    lines = done.stderr.strip().splitlines()
    return {"status": done.returncode, "traceback": any(line.startswith("Traceback") for line in lines),
            "error": lines[-1] if lines else ""}


def error_kind(error: str, path: str) -> str:
    text = error.replace(path, "FILE")
    return re.sub(r"\d+", "N", text)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("folders", nargs="+")
    ap.add_argument("--definitions", help="also pass --definitions ROOT to decode")
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    files = sorted(p for folder in args.folders for p in pathlib.Path(folder).rglob("*")
                   if p.is_file() and p.name != "LICENSE")
    results = []
    for path in files:
        decode = ["decode", str(path)] + (["--definitions", args.definitions] if args.definitions else [])
        for name, command in (("info", ["info", str(path)]), ("decode", decode)):
            r = run(command)
            r.update(command=name, file=str(path))
            results.append(r)
            if r["traceback"]:
                print(f"TRACEBACK {name} {path}: {r['error']}")
    for name in ("info", "decode"):
        mine = [r for r in results if r["command"] == name]
        ok = sum(r["status"] == 0 for r in mine)
        tracebacks = sum(r["traceback"] for r in mine)
        print(f"quorvel {name}: {len(mine)} files, {ok} exit 0, {len(mine) - ok} exit non-zero, {tracebacks} tracebacks")
        kinds = collections.Counter(error_kind(r["error"], r["file"]) for r in mine if r["status"] != 0)
        for text, count in kinds.most_common():
            print(f"  {count:4d}  {text}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(results, fh, indent=1)
    return 1 if any(r["traceback"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())

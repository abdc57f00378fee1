#!/usr/bin/env python3
"""Writing a table of SYNOP reports as BUFR: quorvel.write_bufr with a template against
csv2bufr (on ecCodes) writing the same reports with a mapping of the same template.
quorvel's best of --rounds runs (the first run of a process also waits for the system's
fresh pages: 1.2-2x), csv2bufr's one run (it takes a minute in three); the ratio.

Run after `pip install .` and `pip install csv2bufr`:
    python3 bench/bench_encode.py [--reports 10000] [--no-csv2bufr] [--rounds 3]

Both write one report per message (csv2bufr writes no other way) from the same CSV text;
quorvel's time includes reading the CSV into a frame and decoding every written message
back to compare (its default). Also shown: quorvel without the comparison, and with 100
reports per message. Each writer first writes 10 reports untimed, so that neither pays
for loading its tables in the timed run.
"""

import argparse
import io
import pathlib
import sys
import time
import warnings

import pandas as pd

import quorvel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import synop_reports  # noqa: E402  (one home for the reports and the peer's mapping)


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reports", type=int, default=10_000)
    parser.add_argument("--no-csv2bufr", action="store_true")
    parser.add_argument("--rounds", type=int, default=3,
                        help="quorvel's best of this many rounds (the first of a process also waits for fresh pages)")
    args = parser.parse_args()

    frame = synop_reports.reports(args.reports)
    text = synop_reports.csv_text(frame)
    template = quorvel.template(synop_reports.DESCRIPTORS, version=synop_reports.TABLES_VERSION)

    def quorvel_from_csv(**options):
        read = pd.read_csv(io.StringIO(text)).rename(columns=dict(zip(
            [synop_reports.plain(c) for c in frame.columns], frame.columns)))
        return quorvel.write_bufr(read, template=template, **options)

    quorvel.write_bufr(frame.iloc[:10], template=template)   # the tables loaded
    rows = []
    for name, options in (("quorvel, one report per message, checked", {}),
                          ("quorvel, one report per message, check=False", {"check": False}),
                          ("quorvel, 100 reports per message, checked", {"subsets_per_message": 100})):
        seconds, written = min((timed(lambda: quorvel_from_csv(**options)) for _ in range(args.rounds)),
                               key=lambda run: run[0])
        rows.append((name, seconds, len(written)))
    peer = None
    if not args.no_csv2bufr:
        import csv2bufr

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            list(csv2bufr.transform(synop_reports.csv_text(frame.iloc[:10]), synop_reports.csv2bufr_mapping()))
            peer, results = timed(lambda: list(csv2bufr.transform(text, synop_reports.csv2bufr_mapping())))
        rows.append(("csv2bufr 0.8 (ecCodes), one report per message", peer,
                     sum(len(r["bufr4"]) for r in results)))
    print(f"{args.reports} SYNOP reports (307080, tables version {synop_reports.TABLES_VERSION})")
    print(f"{'writer':<50} {'seconds':>9} {'reports/s':>11} {'octets':>10}")
    for name, seconds, octets in rows:
        print(f"{name:<50} {seconds:>9.3f} {args.reports / seconds:>11,.0f} {octets:>10,}")
    if peer is not None:
        print(f"csv2bufr / quorvel (checked, one per message): {peer / rows[0][1]:,.0f}x")


if __name__ == "__main__":
    main()

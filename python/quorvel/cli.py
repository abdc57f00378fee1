"""The ``quorvel`` command line: ``info`` and ``decode``."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Iterator, Sequence

from quorvel import _engine, reading


def message_summary(message: reading.Message) -> dict:
    if message.error is not None:
        raise ValueError(message.error)
    header = _engine.parse_header(message.data)
    return {
        "offset": message.offset,
        "edition": header["edition"],
        "length": header["length"],
        "centre": header["centre"],
        "subcentre": header["subcentre"],
        "master_table": header["master_table"],
        "master_version": header["master_version"],
        "local_version": header["local_version"],
        "subsets": header["subsets"],
        "compressed": bool(header["compressed"]),
        "descriptors": header["descriptors"],
    }


def summary_line(s: dict) -> str:
    return (
        f"offset={s['offset']} edition={s['edition']} length={s['length']} "
        f"centre={s['centre']}/{s['subcentre']} "
        f"tables={s['master_table']}:{s['master_version']}:{s['local_version']} "
        f"subsets={s['subsets']} compressed={'yes' if s['compressed'] else 'no'} "
        f"descriptors={s['descriptors']}"
    )


def run_info(args: argparse.Namespace) -> int:
    for message in reading.iter_messages(args.file):
        summary = message_summary(message)
        print(json.dumps(summary) if args.json else summary_line(summary))
    return 0


# --- decode ---------------------------------------------------------------------

def number_text(value: float) -> str:
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


HIDDEN_UNITS = ("CCITT IA5", "CODE TABLE", "FLAG TABLE", "NUMERIC")


def value_records(columns: dict) -> Iterator[dict]:
    """The decoded values as records, one per value, in file order."""
    for message, subset, descriptor, kind, name, value, text, missing, unit, meaning, raw in zip(
            *(columns[k].tolist() for k in ("message", "subset", "descriptor", "kind", "name", "value", "text",
                                            "missing", "unit", "meaning", "raw"))):
        if text is not None:
            shown = text
        elif kind in ("marker", "text") or missing:
            shown = None
        else:
            shown = value
        unit = unit or ""
        yield {
            "message": message, "subset": subset, "descriptor": descriptor, "name": name, "value": shown,
            "unit": "" if unit.upper() in HIDDEN_UNITS else unit,
            "raw": None if kind == "text" else raw, "meaning": meaning,
        }


def value_line(r: dict) -> str:
    if isinstance(r["value"], str):
        shown = json.dumps(r["value"], ensure_ascii=False)
    elif r["value"] is None:
        shown = "" if r["name"] == "operator" else "missing"
    else:
        shown = number_text(r["value"]) + (f" {r['unit']}" if r["unit"] else "")
    meaning = f" ({r['meaning']})" if r["meaning"] else ""
    return f"{r['message']}:{r['subset']} {r['descriptor']:06d} {r['name']}: {shown}{meaning}".rstrip()


def local_tables_hint(path: str, error: reading.DecodeError) -> str:
    """The error, with the bundled tables the bad message was read with, and a hint
    when it names local tables (which the bundled set lacks)."""
    for number, message in enumerate(reading.iter_messages(path), start=1):
        if f"message {number} at offset {message.offset} " in str(error) and message.error is None:
            try:
                header = _engine.parse_header(message.data)
            except ValueError:
                return str(error)
            notes = []
            if header["master_table"] == 0:
                version = reading.bundled_version_for(header["master_version"])
                notes.append(f"read with the bundled WMO tables version {version}")
            if header["local_version"] != 0:
                notes.append(f"message {number} names local tables version {header['local_version']} of "
                             f"centre {header['centre']}: try --definitions ROOT")
            return f"{error} ({'; '.join(notes)})" if notes else str(error)
    return str(error)


def run_decode(args: argparse.Namespace) -> int:
    try:
        decoded = reading._decode(args.file, None, args.definitions, "raise", None)
    except reading.DecodeError as error:
        if args.definitions is None:
            raise ValueError(local_tables_hint(args.file, error)) from None
        raise
    for record in value_records(reading._long_columns(decoded)):
        print(json.dumps(record, ensure_ascii=False) if args.json else value_line(record))
    return 0


def error_text(error: Exception) -> str:
    """One line, worded as the module words its own I/O failures."""
    if isinstance(error, OSError) and error.errno is not None:
        return f"{error.strerror} (os error {error.errno})"
    return str(error)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quorvel", description="Read WMO BUFR edition 4 files.")
    commands = parser.add_subparsers(dest="command", required=True)

    info = commands.add_parser("info", help="one line per message: framing and header fields")
    info.add_argument("file", help="a file of BUFR messages, possibly with junk between them")
    info.add_argument("--json", action="store_true", help="print JSON lines")
    info.set_defaults(run=run_info)

    decode = commands.add_parser("decode", help="one line per decoded value of every message")
    decode.add_argument("file", help="a file of BUFR messages")
    decode.add_argument("--definitions", metavar="ROOT",
                        help="an ecCodes-style definitions root (for local tables); "
                             "default: the bundled WMO BUFR4 v45 tables")
    decode.add_argument("--json", action="store_true", help="print JSON lines")
    decode.set_defaults(run=run_decode)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader went away (as with `| head`): stop quietly.
        sys.stdout = open(os.devnull, "w")
        return 0
    except (OSError, ValueError) as error:
        print(f"quorvel: {args.file}: {error_text(error)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

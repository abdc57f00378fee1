"""The ``quorvel`` command line."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterator, Sequence

import _quorvel


def message_offsets(data: bytes, messages: Sequence[_quorvel.BufrMessage]) -> Iterator[int]:
    """Offsets of already split messages: each starts at the first marker after the previous one."""
    start = 0
    for message in messages:
        offset = data.find(b"BUFR", start)
        yield offset
        start = offset + message.total_length


def message_summary(offset: int, message: _quorvel.BufrMessage) -> dict:
    return {
        "offset": offset,
        "edition": message.edition,
        "length": message.total_length,
        "centre": message.originating_centre,
        "subcentre": message.originating_subcentre,
        "master_table": message.master_table_number,
        "master_version": message.master_tables_version_number,
        "local_version": message.local_tables_version_number,
        "subsets": message.number_of_subsets,
        "compressed": message.compressed_data,
        "descriptors": len(message.unexpanded_descriptors),
    }


def summary_line(s: dict) -> str:
    return (
        f"offset={s['offset']} edition={s['edition']} length={s['length']} "
        f"centre={s['centre']}/{s['subcentre']} "
        f"tables={s['master_table']}:{s['master_version']}:{s['local_version']} "
        f"subsets={s['subsets']} compressed={'yes' if s['compressed'] else 'no'} "
        f"descriptors={s['descriptors']}"
    )


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def run_info(args: argparse.Namespace) -> int:
    data = read_file(args.file)
    messages = _quorvel.parse_all_bytes(data)
    for offset, message in zip(message_offsets(data, messages), messages):
        summary = message_summary(offset, message)
        print(json.dumps(summary) if args.json else summary_line(summary))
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
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except (OSError, ValueError) as error:
        print(f"quorvel: {args.file}: {error_text(error)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

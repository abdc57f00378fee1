"""The ``quorvel`` command line: ``info`` and ``decode``."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from collections.abc import Iterator, Sequence

import _quorvel
import quorvel
from quorvel.meanings import CodeFlagTables


def message_slices(data: bytes, messages: Sequence[_quorvel.BufrMessage]) -> Iterator[tuple[int, bytes]]:
    """Offsets and bytes of already split messages: each starts at the first marker after the previous one."""
    start = 0
    for message in messages:
        offset = data.find(b"BUFR", start)
        yield offset, data[offset : offset + message.total_length]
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
    for (offset, _), message in zip(message_slices(data, messages), messages):
        summary = message_summary(offset, message)
        print(json.dumps(summary) if args.json else summary_line(summary))
    return 0


# --- decode ---------------------------------------------------------------------

def with_subset_count(one: bytes, message: _quorvel.BufrMessage, count: int) -> bytes:
    at = 8 + message.section1_length + message.section2_length + 4
    return one[:at] + count.to_bytes(2, "big") + one[at + 2 :]


def subset_ends(one: bytes, message, values, tables) -> list[int]:
    """Where each subset's values end in the flat list of values."""
    n = message.number_of_subsets
    if n <= 1:
        return [len(values)] * n
    size, rest = divmod(len(values), n)
    if message.compressed_data:
        return [size * (k + 1) for k in range(n)]
    codes = [v.descriptor for v in values]
    if rest == 0 and all(codes[k * size : (k + 1) * size] == codes[:size] for k in range(n)):
        return [size * (k + 1) for k in range(n)]
    # Subsets of different lengths: decoding the first k subsets alone tells where subset k ends.
    ends = [len(_quorvel.decode_values_with_tables(with_subset_count(one, message, k), tables)) for k in range(1, n)]
    return ends + [len(values)]


def number_text(value: float) -> str:
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


def value_record(message_number: int, subset: int, value, tables, meanings) -> dict:
    element = tables.get_element(value.descriptor)
    unit = element.unit if element is not None else ""
    meaning = value.raw_meaning
    if meaning is None and value.raw is not None and meanings is not None and element is not None:
        if unit.upper() == "CODE TABLE":
            meaning = meanings.code_meaning(value.descriptor, value.raw)
        elif unit.upper() == "FLAG TABLE":
            meaning = meanings.flag_meaning(value.descriptor, value.raw, element.width)
    if value.raw_text is not None:
        shown = value.raw_text
    elif value.name == "operator" or unit.upper() == "CCITT IA5":
        shown = None
    else:
        shown = value.raw_value
    return {
        "message": message_number, "subset": subset, "descriptor": value.descriptor, "name": value.name,
        "value": None if isinstance(shown, float) and math.isnan(shown) else shown,
        "unit": "" if unit.upper() in ("CCITT IA5", "CODE TABLE", "FLAG TABLE", "NUMERIC") else unit,
        "raw": value.raw, "meaning": meaning,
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


def tables_for(message, definitions: str | None):
    if definitions is not None:
        return _quorvel.TableSet.from_definitions(definitions, message)
    return quorvel.default_tables()


def run_decode(args: argparse.Namespace) -> int:
    data = read_file(args.file)
    messages = _quorvel.parse_all_bytes(data)
    meanings = None if args.definitions else CodeFlagTables(quorvel.WMO_TABLES_DIR)
    default = None if args.definitions else quorvel.default_tables()
    for number, ((_, one), message) in enumerate(zip(message_slices(data, messages), messages), start=1):
        tables = default or tables_for(message, args.definitions)
        try:
            values = _quorvel.decode_values_with_tables(one, tables)
        except ValueError as error:
            if default is not None and message.local_tables_version_number != 0:
                raise ValueError(f"{error} (message {number} names local tables version "
                                 f"{message.local_tables_version_number} of centre {message.originating_centre}: "
                                 "try --definitions ROOT)") from None
            raise
        start = 0
        for subset, end in enumerate(subset_ends(one, message, values, tables), start=1):
            for value in values[start:end]:
                record = value_record(number, subset, value, tables, meanings)
                print(json.dumps(record, ensure_ascii=False) if args.json else value_line(record))
            start = end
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

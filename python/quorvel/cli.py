"""The ``quorvel`` command line: ``info``, ``decode``, ``convert`` and ``check`` over files,
directories and standard input, batch by batch (see :mod:`quorvel.batches`); ``encode``
writes a table of reports as BUFR."""

from __future__ import annotations

import argparse
import dataclasses
import functools
import importlib
import json
import math
import os
import signal
import stat
import sys
import warnings
from collections import Counter
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from quorvel import __version__, _engine, batched, bundled, columns, long_table, sources, where, wide_table


class Terminated(BaseException):
    """SIGTERM (what kill, timeout and service managers send): the run stops as on
    Ctrl-C, cleaning up what it was writing."""


def on_sigterm(signum, frame) -> None:
    raise Terminated()


class Failure(Exception):
    """Stops a command: the text is printed after ``quorvel: `` and the status is 1
    (2 for a command that cannot run as installed)."""

    def __init__(self, text: str, status: int = 1):
        super().__init__(text)
        self.status = status


class Run:
    """One command's run: where notes go, what failed, the progress bar, the summary."""

    def __init__(self, args: argparse.Namespace, inputs: list[sources.Input]):
        self.errors = args.errors
        self.quiet = args.quiet
        self.decoded = 0
        self.failed: Counter[str] = Counter()
        self.bad_files = 0
        self.progress = progress_bar(inputs, show=sys.stderr.isatty() and not args.quiet)

    def note(self, text: str) -> None:
        """A line on standard error that leaves the progress bar whole."""
        if self.progress is None:
            print(text, file=sys.stderr)
        else:
            self.progress.write(text, file=sys.stderr)

    def advance(self, octets: int) -> None:
        if self.progress is not None:
            self.progress.update(octets)

    def bad_message(self, text: str, error: str) -> None:
        """A message that failed; stops the run unless errors are skipped."""
        if self.errors == "raise":
            raise Failure(text)
        self.failed[columns.error_kind(error)] += 1
        if self.errors == "warn":
            self.note(f"quorvel: warning: {text}")

    def bad_messages(self, chunk: columns.Columns, by_bundled_tables: bool) -> None:
        """The messages of a chunk that failed: only counted by kind when errors are
        skipped (an archive may hold a million), else each one as bad_message takes it."""
        if self.errors == "skip":
            self.failed.update(chunk.errors.kinds())
            return
        for i in chunk.messages.bad().tolist():
            message = chunk.messages.record(i)
            self.bad_message(bad_text(message, by_bundled_tables), message["error"])

    def bad_file(self, batch: sources.Batch) -> None:
        """A file that could not be read or held no BUFR message: always said, counted."""
        if self.errors == "raise":
            raise Failure(batch.problem)
        self.bad_files += 1
        self.note(f"quorvel: {batch.problem}")

    def close(self) -> None:
        if self.progress is not None:
            self.progress.close()
            self.progress = None

    def summary(self) -> None:
        """Messages decoded and failed, by kind of error (errors skipped or warned only)."""
        if self.errors == "raise" or (self.quiet and self.status() == 0):
            return
        failed = sum(self.failed.values())
        files = f"; {self.bad_files} file{'s' if self.bad_files != 1 else ''} unreadable or without BUFR messages" \
            if self.bad_files else ""
        lines = [f"quorvel: {self.decoded} messages decoded, {failed} failed{files}"]
        lines += [f"quorvel: {count:>8} {error}" for error, count in self.failed.most_common()]
        print("\n".join(lines), file=sys.stderr)

    def status(self) -> int:
        return 1 if self.failed or self.bad_files else 0


def progress_bar(inputs: list[sources.Input], show: bool):
    """A bar counting octets of BUFR read, on standard error; None when not shown."""
    if not show:
        return None
    from tqdm import tqdm

    sizes = [i.size for i in inputs]
    total = None if None in sizes else sum(size for size in sizes if size is not None)
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
        sized = size.columns > 0 and size.lines > 0
    except OSError:
        sized = False
    # A terminal that does not tell its size (a bare pseudo-terminal) gets 80 by 24: the
    # library draws nothing on a screen of no lines.
    return tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr, dynamic_ncols=sized,
                ncols=None if sized else 80, nrows=None if sized else 24,
                desc=f"{len(inputs)} file{'s' if len(inputs) != 1 else ''}")


#: Values turned into one table at a time: pandas needs some hundred octets per value
#: while it builds the wide table, so this bounds memory however dense the data.
CHUNK_VALUES = 1 << 20


def decoded_batches(run: Run, args: argparse.Namespace, inputs: list[sources.Input],
                    options: dict[str, Any] | None = None) -> Iterator[columns.Columns]:
    """The inputs decoded batch by batch (with `columns.decode`'s keywords `options`), in
    chunks of whole messages of about CHUNK_VALUES values; bad messages reported as they
    come (in raise mode the run stops at the first, after the messages before it).

    A chunk holds on to its whole batch: the caller drops each chunk before
    asking for the next, so that no batch outlives its last chunk."""
    budget = sources.Budget()
    for batch in sources.batches(inputs, budget):
        if batch.problem is not None:
            run.bad_file(batch)
        else:
            yield from decoded_chunks(run, args, batch, budget, options or {})
            batched.release_memory()
        run.advance(batch.octets)


def decoded_chunks(run: Run, args: argparse.Namespace, batch: sources.Batch, budget: sources.Budget,
                   options: dict[str, Any]) -> Iterator[columns.Columns]:
    """One batch decoded, in chunks; the budget learns how dense it was."""
    parts = chosen_parts(args, batch.parts)
    if not parts:
        return
    decoded = columns.decode(parts, None, args.definitions, "skip", args.threads, **options)
    budget.observe(batch.octets, len(decoded.arrays["value"]))
    for start, stop in batched.message_chunks(decoded.messages.values.tolist(), CHUNK_VALUES):
        chunk = columns.slice_messages(decoded, start, stop)
        bad = chunk.messages.bad().tolist()
        yield columns.slice_messages(chunk, 0, bad[0]) if bad and run.errors == "raise" else chunk
        run.bad_messages(chunk, args.definitions is None)
        run.decoded += stop - start - len(bad)


def chosen_parts(args: argparse.Namespace, parts: list[sources.FilePart]) -> list[sources.FilePart]:
    """The messages that --where chooses, before they are decoded (all without it)."""
    return parts if args.where is None else where.chosen_parts(parts, args.where)


def is_chosen(args: argparse.Namespace, header: dict | None) -> bool:
    return args.where is None or args.where.holds(header)


def bad_text(message: dict, by_bundled_tables: bool) -> str:
    """A bad message named in full; read with the bundled tables, it also says which
    version was used (a descriptor no table has already says which tables were looked in)."""
    text = columns.bad_message_text(message)
    header = message["header"]
    if not by_bundled_tables or header is None or header["master_table"] != 0 or "read with the bundled" in text:
        return text
    return f"{text} (read with the bundled WMO tables version {bundled.version_for(header['master_version'])})"


# --- info ----------------------------------------------------------------------

def message_summary(message: sources.Message, header: dict) -> dict:
    date = where.field_value(header, "date")
    return {
        "file": message.source,
        "offset": message.offset,
        "edition": header["edition"],
        "length": header["length"],
        "centre": header["centre"],
        "subcentre": header["subcentre"],
        "data_category": header["data_category"],
        "international_data_subcategory": header["international_data_subcategory"],
        "local_data_subcategory": header["local_data_subcategory"],
        "date": None if date is None else date.isoformat(),
        "master_table": header["master_table"],
        "master_version": header["master_version"],
        "local_version": header["local_version"],
        "subsets": header["subsets"],
        "compressed": bool(header["compressed"]),
        "descriptors": header["descriptors"],
    }


def summary_line(s: dict) -> str:
    return (
        f"{s['file']} offset={s['offset']} edition={s['edition']} length={s['length']} "
        f"centre={s['centre']}/{s['subcentre']} "
        f"tables={s['master_table']}:{s['master_version']}:{s['local_version']} "
        f"category={s['data_category']}/{s['international_data_subcategory']}/{s['local_data_subcategory']} "
        f"date={s['date'] or 'none'} "
        f"subsets={s['subsets']} compressed={'yes' if s['compressed'] else 'no'} "
        f"descriptors={s['descriptors']}"
    )


def run_info(run: Run, args: argparse.Namespace, inputs: list[sources.Input]) -> None:
    for batch in sources.batches(inputs):
        if batch.problem is not None:
            run.bad_file(batch)
        for part in batch.parts:
            lines: list[str] = []
            for number, message in enumerate(sources.iter_messages(part), start=part.first_message):
                try:
                    if message.error is not None:
                        raise ValueError(message.error)
                    header = _engine.parse_header(message.data)
                except ValueError as error:
                    if args.where is not None:   # an unreadable header meets no condition
                        continue
                    write_lines(lines)
                    lines = []
                    bad = {"file": message.source, "message": number, "offset": message.offset,
                           "edition": message.edition, "error": str(error)}
                    run.bad_message(columns.bad_message_text(bad), str(error))
                    continue
                if not is_chosen(args, header):
                    continue
                summary = message_summary(message, header)
                run.decoded += 1
                lines.append(json.dumps(summary) if args.json else summary_line(summary))
            write_lines(lines)
        run.advance(batch.octets)


def write_lines(lines: list[str]) -> None:
    if lines:
        sys.stdout.write("\n".join(lines) + "\n")


# --- decode --------------------------------------------------------------------

def number_text(value: float) -> str:
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


HIDDEN_UNITS = ("CCITT IA5", "CODE TABLE", "FLAG TABLE", "NUMERIC")
RECORD_COLUMNS = ("file", "offset", "message", "subset", "descriptor", "kind", "key", "name", "value", "text",
                  "missing", "unit", "meaning", "raw")


def value_records(columns: dict) -> Iterator[dict]:
    """The long table's columns (and `offset`) as records, one per value, in file order."""
    for file, offset, message, subset, descriptor, kind, key, name, value, text, missing, unit, meaning, raw in zip(
            *(long_table.as_values(columns[k]).tolist() for k in RECORD_COLUMNS)):
        if text is not None:
            shown = text
        elif kind in ("marker", "text") or missing:
            shown = None
        else:
            shown = value
        unit = unit or ""
        yield {
            "file": file, "offset": offset, "message": message, "subset": subset, "descriptor": descriptor,
            "key": key, "name": name, "value": shown, "unit": "" if unit.upper() in HIDDEN_UNITS else unit,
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
    # The key is what read_bufr's columns= and --columns take; operators and associated fields have none.
    key = f" [{r['key']}]" if r["key"] else ""
    return (f"{r['file']} offset={r['offset']} {r['message']}:{r['subset']} {r['descriptor']:06d} "
            f"{r['name']}{key}: {shown}{meaning}").rstrip()


def run_decode(run: Run, args: argparse.Namespace, inputs: list[sources.Input]) -> None:
    for decoded in decoded_batches(run, args, inputs):
        values = long_table.long_columns(decoded)
        values["offset"] = columns.per_message_row(decoded, decoded.messages.offset)
        write_lines([json.dumps(r, ensure_ascii=False) if args.json else value_line(r)
                     for r in value_records(values)])
        del decoded, values   # see decoded_batches


# --- convert -------------------------------------------------------------------

def parse_filter(text: str) -> tuple[str, object]:
    """``NAME=VALUE``, ``NAME=LOW:HIGH`` (either end may be left open) or ``NAME=A,B,...``."""
    name, equals, condition = text.partition("=")
    if not equals or not name or not condition:
        raise argparse.ArgumentTypeError(f"a filter is NAME=VALUE, NAME=LOW:HIGH or NAME=A,B,...; not {text!r}")
    if ":" in condition:
        low, high = condition.split(":", 1)
        try:
            return name, (float(low) if low else -math.inf, float(high) if high else math.inf)
        except ValueError:
            raise argparse.ArgumentTypeError(f"a range takes numbers: {text!r}") from None
    # Values stay texts: the table reads them as numbers where its column holds numbers.
    if "," in condition:
        return name, condition.split(",")
    return name, condition


def filters_of(given: list[tuple[str, object]] | None) -> dict | None:
    filters: dict = {}
    for name, condition in given or []:
        if name in filters:
            raise Failure(f"--filter {name} given twice")
        filters[name] = condition
    return filters or None


def run_convert(run: Run, args: argparse.Namespace, inputs: list[sources.Input]) -> None:
    require_table_libraries()
    from quorvel import writers

    if args.long and (args.columns or args.filter):
        raise Failure("--columns and --filter choose reports of the wide table; they do not apply with --long")
    per_kind = is_folder(args.output)
    if per_kind and args.long:
        raise Failure(f"{args.output}: --long writes one table of every kind; name a file (.parquet, .csv, .jsonl)")
    kinds: set[str] = set()
    if not per_kind and not args.long:
        kinds = kinds_in_files(args, inputs)
        if len(kinds) > 1:
            raise Failure(several_kinds_text(args.output, kinds))
    out: Any   # a KindsWriter per kind, else a TableWriter (--long) or a WideWriter: each written to as it takes
    try:
        if per_kind:
            os.makedirs(args.output, exist_ok=True)
            out = writers.KindsWriter(args.output)
        elif args.long:
            out = writers.TableWriter(args.output, writers.long_schema())
        else:
            out = writers.WideWriter(args.output)
    except (ValueError, OSError) as error:
        raise Failure(f"{args.output}: {sources.os_error_text(error) if isinstance(error, OSError) else error}")
    wanted = [c for given in args.columns or [] for c in given.split(",") if c] or None
    filters = filters_of(args.filter)
    wide_table.check_names("--columns", wanted or [])
    wide_table.check_filters(filters, "--filter")
    keys: set[str] = set()   # of the entries the messages used: a name none has is refused at the end
    try:
        # The wide table is decoded as read_bufr decodes it: its values only.
        options = {} if args.long else wide_table.WideRequest.of(wanted, filters).decode_options()
        for decoded in decoded_batches(run, args, inputs, options):
            keys |= wide_table.element_keys(decoded)
            if args.long:
                out.write(long_table.long_arrow(decoded, nan_is_null=True, with_errors=False))
            elif per_kind:
                for kind, part in wide_table.split_by_kind(decoded):
                    out.write(kind, wide_table.wide_arrow(part, wanted, filters))
                    del part
            else:   # standard input is read once: its kinds are seen as it is decoded
                kinds.update(wide_table.kinds_of(decoded))
                if len(kinds) > 1:
                    raise Failure(several_kinds_text(args.output, kinds))
                out.write(wide_table.wide_arrow(decoded, wanted, filters))
            del decoded   # see decoded_batches
        wide_table.check_names_known("--columns", wanted or [], keys)
        wide_table.check_names_known("--filter", filters or {}, keys)
        out.close()
    except OSError as error:   # the input's are reported as bad files: this is the output's (a full disk)
        out.discard()
        raise Failure(f"{args.output}: {sources.os_error_text(error)}") from None
    except BaseException:
        out.discard()
        raise


def run_check(run: Run, args: argparse.Namespace, inputs: list[sources.Input]) -> None:
    """Every problem of every message, one line (or JSON line) each; exit 1 when there is one."""
    from quorvel import checking

    problems = files = 0
    for source in inputs:
        if source.path is None:
            raise Failure("check reads files, not standard input")
        try:
            findings = checking.check_file(source.path, args.where)
        except OSError as error:   # a file that cannot be read is one of the problems, not the end of the check
            findings = [checking.Finding(source.name, None, None, None, sources.os_error_text(error))]
        run.advance(source.size or 0)
        write_lines([json.dumps(f.as_dict()) if args.json else str(f) for f in findings])
        problems += len(findings)
        files += bool(findings)
    if problems:
        raise Failure(f"{problems} problem{'s' if problems != 1 else ''} in {files} of {len(inputs)} "
                      f"file{'s' if len(inputs) != 1 else ''}")
    if not args.quiet:
        print(f"quorvel: {len(inputs)} file{'s' if len(inputs) != 1 else ''}: no problem found", file=sys.stderr)


#: Reports encoded at a time by `encode`: the progress bar moves chunk by chunk.
ENCODE_ROWS = 10_000


def run_encode(run: Run, args: argparse.Namespace, inputs: list[sources.Input]) -> None:
    """A table of reports (CSV, Parquet, JSON lines) written as BUFR with a template; every value
    checked first, and nothing written while one cannot be (unless --errors missing)."""
    require_table_libraries()
    from quorvel import templates, wide_writing, writing

    if len(inputs) != 1 or inputs[0].path is None:
        raise Failure("encode takes one input file (.csv, .parquet or .jsonl)")
    source = inputs[0]
    try:
        template = templates.template(args.template.split(","), version=args.tables_version)
    except ValueError as error:
        raise Failure(f"--template: {error}") from None
    frame = read_reports(source.path)
    header = {name: getattr(args, name) for name in ENCODE_HEADER if getattr(args, name) is not None}
    per_message = args.subsets_per_message or 1
    step = max(ENCODE_ROWS // per_message, 1) * per_message
    written: list[bytes] = []
    problems: list[wide_writing.Problem] = []
    written_missing: list[wide_writing.Problem] = []
    for start in range(0, max(len(frame), 1), step):
        part = frame.iloc[start:start + step].reset_index(drop=True)
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", wide_writing.EncodeWarning)
                written.append(wide_writing.write_wide(
                    part, template, compress=args.compress, subsets_per_message=per_message,
                    errors=args.encode_errors, check=not args.no_check, header=header))
            for warning in caught:
                written_missing += rows_of_frame(getattr(warning.message, "problems", []), start)
        except wide_writing.EncodeError as error:
            if not error.problems:
                raise Failure(str(error)) from None
            problems += rows_of_frame(error.problems, start)
        run.advance(round((source.size or 0) * len(part) / max(len(frame), 1)))
    if problems:
        raise Failure(problem_summary(problems, "cannot be written; nothing was written "
                                                "(--errors missing writes them missing)"))
    if written_missing:
        run.note("quorvel: warning: " + problem_summary(written_missing, "written missing"))
    try:
        writing.put(b"".join(written), args.output)
    except OSError as error:
        raise Failure(f"{args.output}: {sources.os_error_text(error)}") from None
    if not args.quiet:
        print(f"quorvel: {len(frame)} reports written to {args.output}", file=sys.stderr)


ENCODE_HEADER = ("centre", "subcentre", "data_category", "international_data_subcategory",
                 "local_data_subcategory", "edition", "typical_datetime")


def read_reports(path: str) -> Any:
    import pandas as pd

    readers = {".csv": pd.read_csv, ".parquet": pd.read_parquet, ".jsonl": functools.partial(pd.read_json, lines=True)}
    extension = os.path.splitext(path)[1].lower()
    if extension not in readers:
        raise Failure(f"{path}: encode reads .csv, .parquet or .jsonl, not {extension or 'a file without extension'}")
    try:
        return readers[extension](path)
    except (OSError, ValueError) as error:
        raise Failure(f"{path}: {error}") from None


def rows_of_frame(problems: list, start: int) -> list:
    """Problems of the part of the table from row `start`, with their rows in the whole table."""
    return [dataclasses.replace(p, row=p.row + start) for p in problems]


def problem_summary(problems: list, what: str) -> str:
    """Values that cannot be written as they are: how many per column, then the first of them."""
    by_column = Counter(p.column for p in problems)
    lines = [f"{len(problems)} value{'s' if len(problems) != 1 else ''} {what}"]
    lines += [f"  {count:>8} in {column}" for column, count in by_column.most_common(10)]
    lines += [f"  {p}" for p in problems[:20]]
    return "\n".join(lines)


#: What `convert` builds its tables with: the modules of the extras 'pandas' and 'arrow'.
TABLE_LIBRARIES = ("pandas", "pyarrow")


def require_table_libraries() -> None:
    """Stops `convert` with one line naming what to install when pandas or pyarrow is
    missing: they are extras, and `info` and `decode` need neither."""
    missing = []
    for name in TABLE_LIBRARIES:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise Failure(f"convert writes tables with {' and '.join(missing)}, which {'is' if len(missing) == 1 else 'are'}"
                      f" not installed: pip install {' '.join(missing)}", status=2)


def is_folder(output: str) -> bool:
    """Whether `-o` names a directory (one table per kind): an existing one, or a path
    ending in a separator."""
    return output.endswith(os.sep) or bool(os.altsep and output.endswith(os.altsep)) or os.path.isdir(output)


def kinds_in_files(args: argparse.Namespace, inputs: list[sources.Input]) -> set[str]:
    """The kinds of the messages of the input files that --where chooses, from their headers alone, before
    anything is decoded. Standard input and pipes can be read only once, and a file
    that cannot be read or a frame without a readable header is reported when it is
    decoded: they are left out here."""
    categories = set()
    for source in inputs:
        try:
            if source.path is None or not stat.S_ISREG(os.stat(source.path).st_mode):
                continue
            for part in sources.read_file(source):
                if isinstance(part, sources.FilePart):
                    categories.update(header_categories(args, part.data))
        except OSError:
            continue
    return {wide_table.kind_name(category) for category in categories}


def header_categories(args: argparse.Namespace, data) -> set[int]:
    """The data categories of the good frames of a buffer that --where chooses, from their headers."""
    categories = set()
    for offset, length, _, error in _engine.scan(data):
        header = None if error is not None else where.header_of(memoryview(data)[offset:offset + length])
        if header is not None and is_chosen(args, header):
            categories.add(header["data_category"])
    return categories


def several_kinds_text(output: str, kinds: set[str]) -> str:
    """Why one wide table of several kinds of report is refused, and the ways out."""
    return (f"{output}: the reports are of several kinds ({', '.join(sorted(kinds))}), and one wide table "
            "of them would hold the columns of every kind: write one table per kind into a directory "
            "(-o DIR/), or one row per value into one table (--long)")


# --- the parser ----------------------------------------------------------------

def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def where_argument(text: str) -> where.Where:
    try:
        return where.parse_where(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quorvel", description="Read WMO BUFR files (editions 2, 3 and 4).")
    parser.add_argument("--version", action="version", version=f"quorvel {__version__}")
    # `check` reports every bad message and goes on: --errors is for the commands that decode.
    bad_messages = argparse.ArgumentParser(add_help=False)
    bad_messages.add_argument("--errors", choices=columns.ERRORS, default="raise",
                              help="raise: stop at the first bad message or file (default); skip: go on and "
                                   "summarize on standard error; warn: also name each bad message as it comes")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("sources", nargs="+", metavar="SOURCE",
                        help="a file of BUFR messages (junk between them is skipped), a directory (its files, "
                             "recursively, sorted), a glob pattern in quotes ('data/*.bufr', 'archive/**/*.bufr': "
                             "its files, sorted), or - for standard input")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar (and no summary when all is well)")
    common.add_argument("--where", type=where_argument, metavar="CONDITIONS",
                        help="only the messages whose header fields meet every condition, chosen before decoding: "
                             "e.g. centre=98,category=0/1,date>=2020-01-01,date<2020-02-01; "
                             f"fields {', '.join(where.FIELDS)}; operators = (A/B/...: one of), !=, <, <=, >, >=")
    decoding = argparse.ArgumentParser(add_help=False)
    decoding.add_argument("--definitions", metavar="ROOT",
                          help="an ecCodes-style definitions root (for local tables); "
                               "default: the bundled WMO tables of the version each message declares")
    decoding.add_argument("--threads", type=positive, default=None, metavar="N",
                          help="decoding threads (default: one per core)")
    commands = parser.add_subparsers(dest="command", required=True)

    info = commands.add_parser("info", parents=[common, bad_messages], help="one line per message: framing and header fields")
    info.add_argument("--json", action="store_true", help="print JSON lines")
    info.set_defaults(run=run_info, parser=info)

    decode = commands.add_parser("decode", parents=[common, bad_messages, decoding], help="one line per decoded value")
    decode.add_argument("--json", action="store_true", help="print JSON lines")
    decode.set_defaults(run=run_decode, parser=decode)

    convert = commands.add_parser(
        "convert", parents=[common, bad_messages, decoding], help="write a table: Parquet, CSV or JSON lines",
        description="Decode every message into one table, one row per report (or per value with --long), "
                    "written batch by batch to OUT; its extension (.parquet, .csv, .jsonl) gives the format. "
                    "The reports of one table are of one kind (data category); OUT a directory (DIR/) "
                    "takes one Parquet table per kind, DIR/<kind>.parquet.")
    convert.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="the table to write, or a directory (an existing one, or ending in /) for one "
                              "table per kind")
    convert.add_argument("--long", action="store_true", help="one row per value rather than per report")
    convert.add_argument("--columns", action="append", metavar="NAMES",
                         help="element columns to keep, comma-separated: ranked (#1#airTemperature), plain "
                              "(airTemperature: every rank) or descriptor codes (012101)")
    convert.add_argument("--filter", action="append", type=parse_filter, metavar="NAME=COND",
                         help="keep reports whose NAME is VALUE, within LOW:HIGH (inclusive; an end may be "
                              "left open), or one of A,B,...; repeat for several (all must hold)")
    convert.set_defaults(run=run_convert, parser=convert)

    check = commands.add_parser(
        "check", parents=[common], help="report every problem of every message; exit 1 when there is one",
        description="Validate BUFR messages: framing and section lengths, data left over or ending early, "
                    "tables not bundled for the versions declared, coded values outside their code tables, "
                    "undefined flag bits, impossible dates and times. One line per problem naming the file, "
                    "message, subset and descriptor.")
    check.add_argument("--json", action="store_true", help="print JSON lines")
    check.set_defaults(run=run_check, parser=check, errors="skip")

    encode = commands.add_parser(
        "encode", help="write a table of reports (.csv, .parquet, .jsonl) as BUFR with a template",
        description="One report per row, columns named as convert names them (#1#airTemperature), values "
                    "in the units of the tables. Every value is checked first: problems are summarized on "
                    "standard error and nothing is written (exit 1), unless --errors missing.")
    encode.add_argument("sources", nargs=1, metavar="INPUT", help="the table of reports")
    encode.add_argument("--template", required=True, metavar="DESCRIPTORS",
                        help="the descriptors of section 3, comma-separated (307080 or 301150,307096)")
    encode.add_argument("--tables-version", type=int, default=None, metavar="N",
                        help="WMO master tables version (default: the newest bundled)")
    encode.add_argument("-o", "--output", required=True, metavar="OUT", help="the BUFR file to write")
    encode.add_argument("--compress", action="store_true", help="compressed messages")
    encode.add_argument("--subsets-per-message", type=positive, default=None, metavar="N",
                        help="reports per message (default 1)")
    encode.add_argument("--errors", dest="encode_errors", choices=("raise", "missing"), default="raise",
                        help="raise: write nothing when a value cannot be written (default); missing: write it "
                             "missing and warn")
    encode.add_argument("--no-check", action="store_true", help="do not decode the written messages to compare")
    encode.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    for name in ("centre", "subcentre", "data-category", "international-data-subcategory",
                 "local-data-subcategory", "edition"):
        encode.add_argument(f"--{name}", type=int, default=None, metavar="N", help=f"header field {name}")
    encode.add_argument("--typical-datetime", default=None, metavar="TIME",
                        help="the messages' typical time (default: each message's earliest report's)")
    encode.set_defaults(run=run_encode, parser=encode, errors="raise")
    return parser


def show_warning(message, category, filename, lineno, file=None, line=None) -> None:
    print(f"quorvel: warning: {message}", file=sys.stderr)


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments; a usage error shows the usage of the subcommand it belongs to (argparse
    would show the top level's for arguments it does not know)."""
    parser = build_parser()
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        getattr(args, "parser", parser).error(f"unrecognized arguments: {' '.join(unknown)}")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(argv)
    if not hasattr(args, "definitions"):
        args.definitions = args.threads = None
    warnings.showwarning = show_warning
    run = None
    former_sigterm = handle_sigterm()
    try:
        columns.check_definitions_argument(args.definitions)
        inputs = sources.list_inputs(args.sources)
        run = Run(args, inputs)
        args.run(run, args, inputs)
        run.close()
        run.summary()
        return run.status()
    except Failure as failure:
        if run is not None:
            run.close()
        print(f"quorvel: {failure}", file=sys.stderr)
        return failure.status
    except (KeyboardInterrupt, Terminated) as stop:
        if run is not None:
            run.close()
        terminated = isinstance(stop, Terminated)
        print(f"quorvel: {'terminated' if terminated else 'interrupted'}", file=sys.stderr)
        return 143 if terminated else 130
    except BrokenPipeError:
        # The reader went away (as with `| head`): stop quietly, and keep the
        # interpreter's last flush of standard output from failing again.
        if run is not None:
            run.close()
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (OSError, ValueError) as error:
        if run is not None:
            run.close()
        print(f"quorvel: {sources.os_error_text(error) if isinstance(error, OSError) else error}", file=sys.stderr)
        return 1
    finally:
        if former_sigterm is not None:
            signal.signal(signal.SIGTERM, former_sigterm)


def handle_sigterm() -> Any:
    """SIGTERM raised as Terminated from here on; the handler it replaces (None when
    this is not the main thread, where signals cannot be handled)."""
    try:
        return signal.signal(signal.SIGTERM, on_sigterm)
    except ValueError:
        return None


if __name__ == "__main__":
    sys.exit(main())

"""Checking existing BUFR: every problem of every message, with its file, message,
subset and descriptor (``quorvel check``): messages that cannot be read (framing,
section lengths, data that ends early, compressed increments that overflow: the
decoder's errors and warnings), data left after the last descriptor and padding bits
that are not zeros, tables not bundled for
the versions declared, coded values outside their code tables, flags with undefined
bits set, and impossible dates and times in the header and the data."""

from __future__ import annotations

import re
import warnings
from collections.abc import Iterator
from dataclasses import asdict, dataclass

import numpy as np

from quorvel import bundled
from quorvel.columns import ELEMENT, Columns, decode
from quorvel.sources import FilePart, FileProblem, Input, read_file
from quorvel.templates import TemplateTables, allowed_codes, defined_flag_bits
from quorvel.where import Where, chosen_parts


@dataclass(frozen=True)
class Finding:
    """One problem: where it is (subset and descriptor when it is a value's) and what it is."""

    file: str
    message: int | None
    subset: int | None
    descriptor: int | None
    problem: str

    def __str__(self) -> str:
        where = [self.file]
        if self.message is not None:
            where.append(f"message {self.message}")
        if self.subset is not None:
            where.append(f"subset {self.subset}")
        if self.descriptor is not None:
            where.append(f"{self.descriptor:06d}")
        return f"{', '.join(where)}: {self.problem}"

    def as_dict(self) -> dict:
        return asdict(self)


#: The data's date and time elements and the values each may take: from the first to
#: below the second (hour 24 is the end of a day; seconds have decimals in some data).
DATE_ELEMENTS = {4001: ("year", 1, 10000), 4002: ("month", 1, 13), 4003: ("day", 1, 32), 4004: ("hour", 0, 25),
                 4005: ("minute", 0, 60), 4006: ("second", 0, 60)}
MESSAGE_TEXT = re.compile(r"^(?P<file>.*): message (?P<message>\d+) at offset \d+ \(edition \d+\): (?P<text>.*)$",
                          re.S)


def check_file(path: str, where: Where | None = None) -> list[Finding]:
    """Every problem of the messages of one file, or of those whose header fields `where` chooses."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        decoded = decode(path if where is None else _chosen_messages(path, where), errors="skip",
                         long_table=True, threads=1)
    findings = [_of_warning(path, str(w.message)) for w in caught]
    findings += _bad_messages(decoded)
    findings += _header_findings(path, decoded)
    findings += _tail_findings(path, decoded)
    findings += _value_findings(path, decoded)
    return sorted(findings, key=lambda f: (f.message or 0, f.subset or 0))


def _chosen_messages(path: str, where: Where) -> list[FilePart | FileProblem]:
    """The file's parts cut down to the messages `where` chooses; what the file says of
    itself (it holds no message, it changed while read) is kept."""
    pieces = list(read_file(Input(path, path, None)))
    parts = [piece for piece in pieces if isinstance(piece, FilePart)]
    return [*chosen_parts(parts, where), *(piece for piece in pieces if isinstance(piece, FileProblem))]


def _of_warning(path: str, text: str) -> Finding:
    said = MESSAGE_TEXT.match(text)
    if said:
        return Finding(path, int(said["message"]), None, None, said["text"])
    return Finding(path, None, None, None, text)


def _bad_messages(decoded: Columns) -> list[Finding]:
    out = []
    for bad in decoded.errors:
        out.append(Finding(bad["file"], bad["message"], None, None, bad["error"]))
    return out


def _header_findings(path: str, decoded: Columns) -> Iterator[Finding]:
    messages = decoded.messages
    oldest, newest = bundled.version_range()
    for i in np.flatnonzero(messages.has_header).tolist():
        header = messages.record(i)["header"]
        number = int(messages.message[i])
        version = header["master_version"]
        if not oldest <= version <= newest:
            yield Finding(path, number, None, None, f"master tables version {version} is not bundled "
                                                    f"(read with version {bundled.version_for(version)})")
        date = _impossible_date(header["year"], header["month"], header["day"], header["hour"], header["minute"],
                                header["second"])
        if date:
            yield Finding(path, number, None, None, f"typical time: {date}")
        local = header["local_version"]
        if local and not _local_tables_of(header["centre"]) and _uses_local_descriptors(decoded, i):
            yield Finding(path, number, None, None, f"local tables version {local} of centre {header['centre']} "
                                                    "are not bundled, and the message has local descriptors")


def _tail_findings(path: str, decoded: Columns) -> Iterator[Finding]:
    """What section 4 holds after the last bit its descriptors read. One octet of zeros may
    round the section to an even length (edition 3 asks for it, and some edition 4 producers
    keep doing it); more octets, or a one among the padding bits, is data no descriptor says."""
    messages = decoded.messages
    read = (messages.error == None) & messages.has_header  # noqa: E711 (elementwise)
    for i in np.flatnonzero(read & ((messages.tail_octets > 1) | messages.tail_bits_set)).tolist():
        octets, bits_set = int(messages.tail_octets[i]), bool(messages.tail_bits_set[i])
        if octets > 1:
            said = (f"section 4 holds {octets} octets after the data its descriptors read"
                    + (", not all zeros" if bits_set else " (zeros; padding needs at most one)"))
        else:
            said = "the padding bits after the data of section 4 are not all zeros"
        yield Finding(path, int(messages.message[i]), None, None, said)


def _impossible_date(year: int, month: int, day: int, hour: int, minute: int, second: int) -> str | None:
    import calendar

    if not 1 <= month <= 12:
        return f"month {month}"
    if not 1 <= day <= calendar.monthrange(max(year, 1), month)[1]:
        return f"day {day} of {year}-{month:02d}"
    if not (0 <= hour <= 23 and 0 <= minute <= 59 and 0 <= second <= 59):
        return f"{hour:02d}:{minute:02d}:{second:02d}"
    return None


def _local_tables_of(centre: int) -> bool:
    return any((version / str(centre)).is_dir() for version in bundled.LOCAL_DIR.iterdir() if version.is_dir())


def _uses_local_descriptors(decoded: Columns, i: int) -> bool:
    start, count = int(decoded.messages.first_value[i]), int(decoded.messages.values[i])
    codes = decoded.arrays["descriptor"][start:start + count]
    return bool(np.any((codes // 1000 % 100 >= 48) | (codes % 1000 >= 192)))


def _value_findings(path: str, decoded: Columns) -> Iterator[Finding]:
    """Coded values outside their tables, undefined flag bits and impossible dates, element by element."""
    a = decoded.arrays
    if not len(a["descriptor"]):
        return
    present = np.flatnonzero((a["kind"] == ELEMENT) & ~a["missing"])
    messages = decoded.messages
    message_of_row = np.searchsorted(messages.first_value, present, side="right") - 1
    version_of_row = messages.header("master_version")[message_of_row]
    element = a["element"][present]
    for number, (code, key, _name, unit) in enumerate(decoded.elements):
        kind = unit.lower()
        check = code in DATE_ELEMENTS or kind.startswith(("code table", "flag table"))
        # Class 31 counts and qualifies the others (a data present indicator's 1 is no flag).
        if not check or _is_local(code) or code // 1000 == 31:
            continue
        rows = np.flatnonzero(element == number)
        for version in np.unique(version_of_row[rows]).tolist():
            at = rows[version_of_row[rows] == version]
            values, raw = a["value"][present[at]], a["raw"][present[at]]
            bad, said = _faults(code, kind, int(version), values, raw)
            yield from _per_message(path, decoded, present[at[bad]], message_of_row[at[bad]], code,
                                    [f"{key or code}: {said(v, r)}" for v, r in zip(values[bad], raw[bad])])


def _per_message(path: str, decoded: Columns, rows: np.ndarray, message: np.ndarray, code: int,
                 texts: list[str]) -> Iterator[Finding]:
    """One finding per message and text: the first subset that has it, and how many more do
    (a compressed message repeats one fault in thousands of subsets)."""
    subsets: dict[tuple[int, str], list[int]] = {}
    subset = decoded.arrays["subset"][rows]
    for m, s, text in zip(message.tolist(), subset.tolist(), texts):
        subsets.setdefault((m, text), []).append(s)
    for (m, text), where in subsets.items():
        more = len(set(where)) - 1
        yield Finding(path, int(decoded.messages.message[m]), where[0], code,
                      text + (f" (and in {more} more subset{'s' if more != 1 else ''})" if more else ""))


def _is_local(code: int) -> bool:
    return code // 1000 % 100 >= 48 or code % 1000 >= 192


def _faults(code: int, kind: str, version: int, values: np.ndarray, raw: np.ndarray):
    """Which values are at fault, and what to say of one (value, raw)."""
    tables = TemplateTables(bundled.version_for(version), None)
    if code in DATE_ELEMENTS:
        name, low, high = DATE_ELEMENTS[code]
        return (values < low) | (values >= high), lambda v, r: f"impossible {name} {v:g}"
    if kind.startswith("code table"):
        codes = allowed_codes(tables, code)
        if codes is None:
            return np.zeros(len(raw), dtype=bool), None
        return ~np.isin(raw.astype(np.int64), codes), lambda v, r: f"{int(r)} is not an entry of code table {code:06d}"
    element = tables.element(code)
    mask = defined_flag_bits(tables, element) if element is not None else None
    if mask is None:
        return np.zeros(len(raw), dtype=bool), None
    width = element.width
    undefined = raw.astype(np.uint64) & np.uint64(~mask & (2**width - 1))
    return undefined != 0, lambda v, r: (f"flags {int(r):0{width}b} set bits "
                                          f"{_bits(int(r) & ~mask, width)} that table {code:06d} does not define")


def _bits(value: int, width: int) -> list[int]:
    """The set bits of `value`, numbered from 1 at the left of `width` bits as flag tables number them."""
    return [width - b for b in range(width) if value >> b & 1][::-1]

#!/usr/bin/env python3
"""Writes python/quorvel/tables/wmo_versions/: Table B and Table D of every WMO master
table version from 13 to 45, each entry once with the range of versions it holds for.

Sources (data files only):
  v45      WMO BUFR4 CSV           --wmo45    (default /work/shared/tables/wmo-bufr4-v45)
  v31-v44  WMO BUFR4 CSV releases  --history  (default /work/shared/tables/wmo-bufr4-history/vNN)
  v13-v30  ecCodes-style tables    --eccodes  (default /usr/share/eccodes/definitions/bufr/tables/0/wmo/NN,
                                               Debian's libeccodes-data)

Every element gets a key: the ecCodes abbreviation (airTemperature). Versions 13-30 take
it from their own element.table; WMO versions take it from the ecCodes table of the same
version, else of the nearest version that has the code (the newer one on a tie), else none.

Output (UTF-8, tab-separated, one header line, quoting as Python's csv module writes it):
  elements.tsv   first last code key type name unit scale reference width
  sequences.tsv  first last code members      (members: codes separated by spaces)
`type` is the ecCodes element type; WMO entries leave it empty (the reader derives it from
the unit). Texts are stored as the sources give them.
"""

from __future__ import annotations

import argparse
import csv
import io
import pathlib
import re
import sys
from dataclasses import dataclass

OLDEST = 13
NEWEST = 45
FIRST_WMO_CSV = 31

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUT = REPO / "python" / "quorvel" / "tables" / "wmo_versions"
DEFAULT_ECCODES = pathlib.Path("/usr/share/eccodes/definitions/bufr/tables/0/wmo")
DEFAULT_HISTORY = pathlib.Path("/work/shared/tables/wmo-bufr4-history")
DEFAULT_WMO45 = pathlib.Path("/work/shared/tables/wmo-bufr4-v45")

ELEMENT_COLUMNS = ["first", "last", "code", "key", "type", "name", "unit", "scale", "reference", "width"]
SEQUENCE_COLUMNS = ["first", "last", "code", "members"]

SEQUENCE_ENTRY = re.compile(r'"?\s*(\d+)\s*"?\s*=\s*\[([^\]]*)\]')
DECIMAL = re.compile(r"^[+-]?\d+$")


@dataclass(frozen=True)
class Element:
    key: str
    type: str
    name: str
    unit: str
    scale: int
    reference: int
    width: int


class SourceError(Exception):
    pass


def exact_int(text: str, where: str) -> int:
    """A whole number; white space around it (a few WMO CSV releases have it) is reported and dropped."""
    if not DECIMAL.match(text.strip()):
        raise SourceError(f"{where}: not a whole number: {text!r}")
    if text != text.strip():
        print(f"note: {where}: white space around number {text!r}", file=sys.stderr)
    return int(text)


def code_of(text: str) -> int:
    return int(text.strip().strip('"'))


# --- ecCodes-style tables -------------------------------------------------------------

def read_eccodes_elements(path: pathlib.Path) -> dict[int, Element]:
    elements = {}
    for line_number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        f = line.split("|")
        if len(f) < 8:
            continue
        where = f"{path}:{line_number}"
        elements[code_of(f[0])] = Element(f[1], f[2], f[3], f[4], exact_int(f[5], where),
                                          exact_int(f[6], where), exact_int(f[7], where))
    return elements


def read_eccodes_sequences(path: pathlib.Path) -> dict[int, tuple[int, ...]]:
    text = path.read_text(encoding="utf-8")
    text = "\n".join(line for line in text.splitlines() if not line.strip().startswith("#"))
    return {int(m[1]): tuple(code_of(p) for p in m[2].split(",") if p.strip())
            for m in SEQUENCE_ENTRY.finditer(text)}


def eccodes_version_dir(root: pathlib.Path, version: int) -> pathlib.Path | None:
    """The table directory of a version, following symbolic links and one-line alias files."""
    path = root / str(version)
    for _ in range(32):
        if path.is_dir():
            return path.resolve()
        if not path.is_file():
            return None
        path = path.parent / path.read_text(encoding="utf-8").strip()
    return None


# --- WMO CSV tables -----------------------------------------------------------------------

def read_wmo_csv(path: pathlib.Path):
    with path.open(newline="", encoding="utf-8") as f:
        yield from csv.DictReader(f)


def read_wmo_elements(folder: pathlib.Path) -> dict[int, Element]:
    elements = {}
    for path in sorted(folder.glob("BUFRCREX_TableB_en_*.csv")):
        for row in read_wmo_csv(path):
            if not (row.get("FXY") or "").strip():
                continue
            where = f"{path} {row['FXY']}"
            code = code_of(row["FXY"])
            element = Element("", "", row["ElementName_en"], row["BUFR_Unit"],
                              exact_int(row["BUFR_Scale"], where), exact_int(row["BUFR_ReferenceValue"], where),
                              exact_int(row["BUFR_DataWidth_Bits"], where))
            if code in elements and elements[code] != element:
                raise SourceError(f"{where}: element given twice, differently")
            elements[code] = element
    return elements


def read_wmo_sequences(folder: pathlib.Path) -> dict[int, tuple[int, ...]]:
    """Each record adds one member, in record order; a sequence lives in one file."""
    sequences: dict[int, list[int]] = {}
    for path in sorted(folder.glob("BUFR_TableD_en_*.csv")):
        in_file: dict[int, list[int]] = {}
        for row in read_wmo_csv(path):
            if not (row.get("FXY1") or "").strip():
                continue
            in_file.setdefault(code_of(row["FXY1"]), []).append(code_of(row["FXY2"]))
        for code in in_file:
            if code in sequences:
                raise SourceError(f"{path}: sequence {code:06d} also defined in an earlier file")
        sequences.update(in_file)
    return {code: tuple(members) for code, members in sequences.items()}


# --- putting the versions together -----------------------------------------------------

def nearest_key(code: int, version: int, keys_by_version: dict[int, dict[int, str]]) -> str:
    """The abbreviation of `code` in the ecCodes table nearest to `version` (newer on a tie)."""
    for distance in range(0, NEWEST + 1):
        for candidate in (version + distance, version - distance):
            key = keys_by_version.get(candidate, {}).get(code)
            if key:
                return key
    return ""


def load_versions(eccodes: pathlib.Path, history: pathlib.Path, wmo45: pathlib.Path):
    elements: dict[int, dict[int, Element]] = {}
    sequences: dict[int, dict[int, tuple[int, ...]]] = {}
    keys_by_version: dict[int, dict[int, str]] = {}

    for version in range(OLDEST, NEWEST + 1):
        directory = eccodes_version_dir(eccodes, version)
        if directory is None:
            if version < FIRST_WMO_CSV:
                raise SourceError(f"ecCodes tables of version {version} not found under {eccodes}")
            continue
        ec_elements = read_eccodes_elements(directory / "element.table")
        keys_by_version[version] = {code: e.key for code, e in ec_elements.items()}
        if version < FIRST_WMO_CSV:
            elements[version] = ec_elements
            sequences[version] = read_eccodes_sequences(directory / "sequence.def")

    for version in range(FIRST_WMO_CSV, NEWEST + 1):
        folder = wmo45 if version == NEWEST else history / f"v{version}"
        if not folder.is_dir():
            raise SourceError(f"WMO tables of version {version} not found: {folder}")
        wmo_elements = read_wmo_elements(folder)
        elements[version] = {code: Element(nearest_key(code, version, keys_by_version), e.type, e.name, e.unit,
                                           e.scale, e.reference, e.width)
                             for code, e in wmo_elements.items()}
        sequences[version] = read_wmo_sequences(folder)
    return elements, sequences


def version_ranges(by_version: dict[int, dict[int, object]]):
    """(first, last, code, entry) for runs of consecutive versions holding the same entry."""
    rows = []
    codes = sorted({code for table in by_version.values() for code in table})
    for code in codes:
        run_start, run_entry = None, None
        for version in range(OLDEST, NEWEST + 2):
            entry = by_version.get(version, {}).get(code)
            if entry != run_entry:
                if run_entry is not None:
                    rows.append((run_start, version - 1, code, run_entry))
                run_start, run_entry = version, entry
    return rows


def tsv_text(header: list[str], rows: list[list[object]]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, delimiter="\t", lineterminator="\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow(header)
    writer.writerows(rows)
    return out.getvalue()


def element_rows(elements) -> list[list[object]]:
    return [[first, last, f"{code:06d}", e.key, e.type, e.name, e.unit, e.scale, e.reference, e.width]
            for first, last, code, e in version_ranges(elements)]


def sequence_rows(sequences) -> list[list[object]]:
    return [[first, last, f"{code:06d}", " ".join(f"{m:06d}" for m in members)]
            for first, last, code, members in version_ranges(sequences)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--eccodes", type=pathlib.Path, default=DEFAULT_ECCODES)
    parser.add_argument("--history", type=pathlib.Path, default=DEFAULT_HISTORY)
    parser.add_argument("--wmo45", type=pathlib.Path, default=DEFAULT_WMO45)
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    args = parser.parse_args()
    try:
        elements, sequences = load_versions(args.eccodes, args.history, args.wmo45)
    except SourceError as error:
        print(f"build_versioned_tables: {error}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    for name, header, rows in (("elements.tsv", ELEMENT_COLUMNS, element_rows(elements)),
                               ("sequences.tsv", SEQUENCE_COLUMNS, sequence_rows(sequences))):
        (args.out / name).write_text(tsv_text(header, rows), encoding="utf-8", newline="")
        print(f"{name}: {len(rows)} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())

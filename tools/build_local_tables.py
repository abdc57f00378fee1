#!/usr/bin/env python3
"""Writes python/quorvel/tables/local/: the local tables of originating centres, as an
ecCodes definitions tree holds them under bufr/tables/0/local/.

Source (data files only): --definitions ROOT (default /usr/share/eccodes/definitions,
Debian's libeccodes-data). Output: {local version}/{centre}/{sub-centre}/ with the files the
decoder reads: element.table, sequence.def and codetables/*.table, copied as they are.

A sub-centre directory that is a link to the same centre's sub-centre 0 is left out: the
decoder reads sub-centre 0 wherever a centre has no tables of a message's own sub-centre.
Any other link is copied as the directory it points to. Subdirectories that the decoder
does not read (some centres keep per-version copies below a sub-centre) are left out.

Element tables are written with every record as long as the longest (empty fields added at
the end) and without white space around fields: the decoder's table reader wants one field
count per file and plain numbers, and a few ecCodes tables (ECMWF's local version 4,
EUMETSAT's 19-1) end some records after the width or write a width as "3 ".
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUT = REPO / "python" / "quorvel" / "tables" / "local"
DEFAULT_DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
TABLE_FILES = ("element.table", "sequence.def")
# Files of the output folder that are not tables and stay when it is rewritten.
KEPT = ("README.md", "NOTICE.md", "LICENSE-Apache-2.0.txt")


def links_to_subcentre_0(directory: pathlib.Path) -> bool:
    return directory.is_symlink() and directory.resolve() == (directory.parent / "0").resolve()


def table_directories(local_root: pathlib.Path):
    """(version, centre, sub-centre, directory) of every local table directory to copy."""
    for version in sorted(local_root.iterdir()):
        for centre in sorted(version.iterdir()) if version.is_dir() else []:
            for subcentre in sorted(centre.iterdir()) if centre.is_dir() else []:
                if subcentre.is_dir() and subcentre.name.isdigit() and not links_to_subcentre_0(subcentre):
                    yield version.name, centre.name, subcentre.name, subcentre


def even_records(table: bytes) -> bytes:
    """An element table whose records all have as many "|"-separated fields as its longest,
    each field without white space around it; comment lines are left as they are."""
    lines = table.split(b"\n")
    records = [line for line in lines if line.strip() and not line.startswith(b"#")]
    fields = max((line.count(b"|") + 1 for line in records), default=0)

    def even(line: bytes) -> bytes:
        if line.startswith(b"#") or not line.strip():
            return line
        parts = [part.strip() for part in line.split(b"|")]
        return b"|".join(parts + [b""] * (fields - len(parts)))

    return b"\n".join(even(line) for line in lines)


def copy_tables(source: pathlib.Path, target: pathlib.Path) -> int:
    """Copies the table files of one directory; the number of files copied."""
    copied = 0
    target.mkdir(parents=True)
    for name in TABLE_FILES:
        if (source / name).is_file():
            if name == "element.table":
                (target / name).write_bytes(even_records((source / name).read_bytes()))
            else:
                shutil.copyfile(source / name, target / name)
            copied += 1
    codetables = source / "codetables"
    if codetables.is_dir():
        (target / "codetables").mkdir()
        for table in sorted(codetables.glob("*.table")):
            shutil.copyfile(table, target / "codetables" / table.name)
            copied += 1
    return copied


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--definitions", type=pathlib.Path, default=DEFAULT_DEFINITIONS)
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    local_root = args.definitions / "bufr" / "tables" / "0" / "local"
    if not local_root.is_dir():
        print(f"no local tables under {local_root}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    for entry in args.out.iterdir():
        if entry.name not in KEPT:
            shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    directories = files = 0
    for version, centre, subcentre, source in table_directories(local_root):
        files += copy_tables(source, args.out / version / centre / subcentre)
        directories += 1
    size = sum(f.stat().st_size for f in args.out.rglob("*") if f.is_file())
    print(f"{directories} local table directories, {files} files, {size} octets in {os.path.relpath(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

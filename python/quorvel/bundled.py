"""The bundled WMO tables: which versions the package carries and where they live."""

from __future__ import annotations

import functools
import pathlib

import _quorvel
from quorvel import _engine

#: The WMO BUFR4 tables, version 45, as the WMO publishes them in CSV (MIT licence).
WMO_TABLES_DIR = pathlib.Path(__file__).resolve().parent / "tables" / "wmo_bufr4_v45"
#: Every bundled version (13 to 45), stored as differences (tools/build_versioned_tables.py).
VERSIONS_DIR = WMO_TABLES_DIR.parent / "wmo_versions"
#: The centres' local tables (tools/build_local_tables.py).
LOCAL_DIR = WMO_TABLES_DIR.parent / "local"


def default_tables() -> _quorvel.TableSet:
    """Table B and Table D of the bundled WMO BUFR4 v45 tables (no code tables)."""
    return _quorvel.TableSet.from_bufr4_45(str(WMO_TABLES_DIR))


@functools.lru_cache(maxsize=None)
def version_range() -> tuple[int, int]:
    """The oldest and newest WMO master table versions among the bundled tables (read by
    the engine, which keeps them for decoding: a first call reads them once)."""
    return _engine.bundled_versions(**engine_choice())


def newest_version() -> int:
    """The newest WMO master table version among the bundled tables."""
    return version_range()[1]


def version_for(declared: int) -> int:
    """The bundled version the engine reads a message declaring `declared` with:
    itself, else the oldest or the newest bundled one."""
    oldest, newest = version_range()
    return min(max(declared, oldest), newest)


def engine_choice() -> dict[str, str]:
    """The engine's arguments for the bundled tables: every version and the centres' local
    tables, chosen per message, and the code tables of meanings."""
    return {"bundled": str(VERSIONS_DIR), "code_flags": str(WMO_TABLES_DIR), "local_tables": str(LOCAL_DIR)}


@functools.lru_cache(maxsize=None)
def codes_of_keys() -> dict[str, tuple[int, ...]]:
    """Per key of a Table B entry of any bundled version, the codes that carry it."""
    codes: dict[str, set[int]] = {}
    with (VERSIONS_DIR / "elements.tsv").open(encoding="utf-8") as f:
        next(f)
        for line in f:
            _, _, code, key = line.split("\t", 4)[:4]
            if key:
                codes.setdefault(key, set()).add(int(code))
    return {key: tuple(sorted(found)) for key, found in codes.items()}


@functools.lru_cache(maxsize=None)
def element_keys() -> frozenset[str]:
    """The keys of every Table B entry of every bundled version (and the centres' local
    tables are not among them)."""
    with (VERSIONS_DIR / "elements.tsv").open(encoding="utf-8") as f:
        next(f)
        return frozenset(key for key in (line.split("\t", 4)[3] for line in f) if key)

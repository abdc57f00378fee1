"""The bundled versioned table store (quorvel/tables/wmo_versions) against the tables it was
made from, version by version: every element's name, unit, scale, reference, width and key,
every sequence's members. Sources outside the package are checked where present:
  v13-v30   ecCodes-style tables of Debian's libeccodes-data (/usr/share/eccodes)
  v31-v44   WMO BUFR4 CSV releases (/work/shared/tables/wmo-bufr4-history)
  v45       the bundled WMO BUFR4 CSV tables (always)
"""

from __future__ import annotations

import csv
import functools
import pathlib
import re

import pytest

import quorvel

STORE = quorvel.WMO_TABLES_DIR.parent / "wmo_versions"
ECCODES = pathlib.Path("/usr/share/eccodes/definitions/bufr/tables/0/wmo")
HISTORY = pathlib.Path("/work/shared/tables/wmo-bufr4-history")
OLDEST, NEWEST, FIRST_WMO = 13, 45, 31


# --- the store ------------------------------------------------------------------------

def read_store(name: str) -> list[dict[str, str]]:
    with (STORE / name).open(newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


@functools.cache
def store_version(version: int):
    """(elements, sequences) that the store gives one version; no code may have two entries."""
    elements, sequences = {}, {}
    for row in read_store("elements.tsv"):
        if int(row["first"]) <= version <= int(row["last"]):
            code = int(row["code"])
            assert code not in elements, f"{code:06d} given twice for v{version}"
            elements[code] = (row["name"], row["unit"], int(row["scale"]), int(row["reference"]),
                              int(row["width"]), row["key"])
    for row in read_store("sequences.tsv"):
        if int(row["first"]) <= version <= int(row["last"]):
            code = int(row["code"])
            assert code not in sequences, f"{code:06d} given twice for v{version}"
            sequences[code] = tuple(int(m) for m in row["members"].split())
    return elements, sequences


# --- the sources, read here on their own ------------------------------------------------

@functools.cache
def eccodes_elements(version: int) -> dict[int, tuple]:
    path = ECCODES / str(version) / "element.table"
    if not path.is_file():
        return {}
    out = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        f = line.split("|")
        if line.startswith("#") or len(f) < 8:
            continue
        out[int(f[0])] = (f[3], f[4], int(f[5]), int(f[6]), int(f[7]), f[1])
    return out


def eccodes_sequences(version: int) -> dict[int, tuple[int, ...]]:
    text = (ECCODES / str(version) / "sequence.def").read_text(encoding="utf-8")
    return {int(m[1]): tuple(int(x) for x in m[2].replace("\n", " ").split(",") if x.strip())
            for m in re.finditer(r'"(\d+)"\s*=\s*\[([^\]]*)\]', text)}


def wmo_rows(folder: pathlib.Path, prefix: str):
    for path in sorted(folder.glob(prefix + "*.csv")):
        with path.open(newline="", encoding="utf-8") as f:
            yield from csv.DictReader(f)


def wmo_elements(folder: pathlib.Path) -> dict[int, tuple]:
    return {int(r["FXY"]): (r["ElementName_en"], r["BUFR_Unit"], int(r["BUFR_Scale"]),
                            int(r["BUFR_ReferenceValue"]), int(r["BUFR_DataWidth_Bits"]))
            for r in wmo_rows(folder, "BUFRCREX_TableB_en_") if r["FXY"]}


def wmo_sequences(folder: pathlib.Path) -> dict[int, tuple[int, ...]]:
    members: dict[int, list[int]] = {}
    for r in wmo_rows(folder, "BUFR_TableD_en_"):
        if r["FXY1"]:
            members.setdefault(int(r["FXY1"]), []).append(int(r["FXY2"]))
    return {code: tuple(m) for code, m in members.items()}


def wmo_folder(version: int) -> pathlib.Path:
    return quorvel.WMO_TABLES_DIR if version == NEWEST else HISTORY / f"v{version}"


def expected_key(code: int, version: int) -> str:
    """The ecCodes abbreviation of the nearest ecCodes version holding the code (newer on a tie)."""
    for distance in range(NEWEST):
        for candidate in (version + distance, version - distance):
            entry = eccodes_elements(candidate).get(code)
            if entry and entry[5]:
                return entry[5]
    return ""


# --- the checks -----------------------------------------------------------------------

@pytest.mark.parametrize("version", range(OLDEST, FIRST_WMO))
def test_eccodes_versions_match_their_source(version):
    if not (ECCODES / str(version)).is_dir():
        pytest.skip(f"{ECCODES / str(version)} absent: install Debian's libeccodes-data")
    elements, sequences = store_version(version)
    assert elements == eccodes_elements(version)
    assert sequences == eccodes_sequences(version)


@pytest.mark.parametrize("version", range(FIRST_WMO, NEWEST + 1))
def test_wmo_versions_match_their_source(version):
    folder = wmo_folder(version)
    if not folder.is_dir():
        pytest.skip(f"{folder} absent: the WMO BUFR4 CSV releases are not part of the repository")
    elements, sequences = store_version(version)
    assert {code: e[:5] for code, e in elements.items()} == wmo_elements(folder)
    assert sequences == wmo_sequences(folder)


@pytest.mark.parametrize("version", range(FIRST_WMO, NEWEST + 1))
def test_wmo_versions_take_keys_from_the_nearest_eccodes_table(version):
    if not ECCODES.is_dir():
        pytest.skip(f"{ECCODES} absent: install Debian's libeccodes-data")
    elements, _ = store_version(version)
    assert {code: e[5] for code, e in elements.items()} == {code: expected_key(code, version) for code in elements}


def test_every_version_is_bundled_and_only_those():
    rows = read_store("elements.tsv") + read_store("sequences.tsv")
    assert min(int(r["first"]) for r in rows) == OLDEST
    assert max(int(r["last"]) for r in rows) == NEWEST
    for version in range(OLDEST, NEWEST + 1):
        elements, sequences = store_version(version)
        assert elements and sequences, version
    # What the package says of its tables is read by the engine from the same store.
    assert quorvel.bundled.version_range() == (OLDEST, NEWEST)
    assert quorvel.bundled.version_for(OLDEST - 1) == OLDEST and quorvel.bundled.version_for(NEWEST + 5) == NEWEST


def test_licences_beside_the_store():
    names = {p.name for p in STORE.iterdir()}
    assert {"LICENSE-WMO.md", "LICENSE-Apache-2.0.txt", "NOTICE.md"} <= names

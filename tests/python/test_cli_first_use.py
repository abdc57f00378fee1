"""The command line as a user meets it on a first day: the installed console script
`quorvel` in a subprocess, as the README shows it."""

import json
import os
import pathlib
import sysconfig
import textwrap

import subprocess

import pytest

from conftest import DATA

SYNOP = DATA / "pdbufr/synop_three_messages.bufr"


def quorvel_script() -> str:
    """The console script the package installs."""
    name = "quorvel.exe" if os.name == "nt" else "quorvel"
    path = pathlib.Path(sysconfig.get_path("scripts")) / name
    if not path.exists():
        pytest.skip("the console script is not installed beside this interpreter")
    return str(path)


def cli(*args, env=None):
    return subprocess.run([quorvel_script(), *map(str, args)], capture_output=True, text=True, env=env)


def without_modules(folder: pathlib.Path, *names: str) -> dict:
    """An environment in which `names` cannot be imported, as if they were not installed."""
    (folder / "sitecustomize.py").write_text(textwrap.dedent(f"""
        import sys

        class Absent:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] in {names!r}:
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
                return None

        sys.meta_path.insert(0, Absent())
    """))
    return {**os.environ, "PYTHONPATH": str(folder)}


# --- the extras ------------------------------------------------------------------

@pytest.mark.parametrize("absent, line", [
    (("pandas",), "quorvel: convert writes tables with pandas, which is not installed: pip install pandas"),
    (("pandas", "pyarrow"), "quorvel: convert writes tables with pandas and pyarrow, which are not installed: "
                            "pip install pandas pyarrow"),
    (("pyarrow",), "quorvel: convert writes tables with pyarrow, which is not installed: pip install pyarrow"),
])
@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_convert_without_the_table_libraries_says_what_to_install(tmp_path, absent, line, suffix):
    out = tmp_path / f"x{suffix}"
    result = cli("convert", SYNOP, "-o", out, env=without_modules(tmp_path, *absent))
    assert (result.returncode, result.stderr.splitlines(), result.stdout) == (2, [line], "")
    assert not out.exists()


@pytest.mark.parametrize("command", ["info", "decode"])
def test_info_and_decode_need_no_table_library(tmp_path, command):
    result = cli(command, SYNOP, env=without_modules(tmp_path, "pandas", "pyarrow"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(f"{SYNOP} offset=293 ") >= 1


# --- keys --------------------------------------------------------------------------

def test_decode_shows_the_key_that_read_bufr_takes():
    import quorvel

    pytest.importorskip("pandas")
    text = cli("decode", SYNOP)
    records = [json.loads(line) for line in cli("decode", "--json", SYNOP).stdout.splitlines()]
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert len(lines) == len(records)
    for line, record in zip(lines, records):
        shown = f" {record['descriptor']:06d} {record['name']} [{record['key']}]: " if record["key"] else (
            f" {record['descriptor']:06d} {record['name']}: ")
        assert shown in line or line.endswith(shown.rstrip()), line
    keys = {r["key"] for r in records if r["key"]}
    wide = quorvel.read_bufr(SYNOP, columns=sorted(keys))
    assert {column.split("#")[2] for column in wide.columns if column.startswith("#")} == keys
    assert "airTemperature" in keys


# --- info: kinds and dates; choosing messages by their headers --------------------

MIXED = DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr"   # messages 1 and 3 fail to decode
HEADERS_OF = [SYNOP, DATA / "pdbufr/synop_multi_subset_uncompressed.bufr",
              DATA / "pdbufr/synop_edition3_three_messages.bufr", DATA / "pybufrkit/edition3_temp_four_messages.bufr",
              MIXED]


def test_info_shows_category_sub_categories_and_date():
    result = cli("info", SYNOP)
    assert result.returncode == 0, result.stderr
    assert " category=0/7/255 date=2025-01-09T00:00:00 " in result.stdout.splitlines()[0]
    (record, *_) = [json.loads(line) for line in cli("info", "--json", SYNOP).stdout.splitlines()]
    assert {k: record[k] for k in ("data_category", "international_data_subcategory", "local_data_subcategory",
                                   "date")} == {"data_category": 0, "international_data_subcategory": 7,
                                                "local_data_subcategory": 255, "date": "2025-01-09T00:00:00"}


# Each --where against the same choice made in Python from info's JSON lines.
WHERE_CASES = {
    "centre=98": lambda r: r["centre"] == 98,
    "centre!=98/219": lambda r: r["centre"] not in (98, 219),
    "category=2,edition=3": lambda r: r["data_category"] == 2 and r["edition"] == 3,
    "subcategory=255, local_subcategory>=172": lambda r: r["international_data_subcategory"] == 255
    and r["local_data_subcategory"] >= 172,
    "master_version<14": lambda r: r["master_version"] < 14,
    "local_version=1,subcentre=0": lambda r: r["local_version"] == 1 and r["subcentre"] == 0,
    "date>=2020-01-01,date<2020-03-15": lambda r: "2020-01-01" <= r["date"] < "2020-03-15",
    "date=2007-11-20": lambda r: r["date"].startswith("2007-11-20"),
    "date>2007-11-20T12:00": lambda r: r["date"] > "2007-11-20T12:00:00",
    "date<=2016-02-18T23:00:00": lambda r: r["date"] <= "2016-02-18T23:00:00",
}


@pytest.mark.parametrize("conditions", WHERE_CASES)
def test_info_where_chooses_by_header_fields(conditions):
    everything = [json.loads(line) for line in cli("info", "--json", *HEADERS_OF).stdout.splitlines()]
    expected = [(r["file"], r["offset"]) for r in everything if WHERE_CASES[conditions](r)]
    result = cli("info", "--json", "--where", conditions, *HEADERS_OF)
    assert result.returncode == 0, result.stderr
    assert [(r["file"], r["offset"]) for r in map(json.loads, result.stdout.splitlines())] == expected
    assert 0 < len(expected) < len(everything)


def test_decode_where_chooses_before_decoding():
    # MIXED's message 2 (centre 1) decodes; the bad messages around it are never decoded.
    result = cli("decode", "--where", "centre=1/219", MIXED, SYNOP)
    assert result.returncode == 0, result.stderr
    whole = cli("decode", SYNOP).stdout.splitlines()
    lines = result.stdout.splitlines()
    assert lines[len(lines) - len(whole):] == whole
    assert {line.split()[1:3][1].split(":")[0] for line in lines[:len(lines) - len(whole)]} == {"2"}   # message 2
    assert all(line.startswith(f"{MIXED} offset=522 ") for line in lines[:len(lines) - len(whole)])


def test_convert_where_as_read_bufr_filters_on_the_header_columns(tmp_path):
    pd = pytest.importorskip("pandas")
    import quorvel

    out = tmp_path / "chosen.csv"
    synops = HEADERS_OF[:3]
    result = cli("convert", "--where", "centre=98/88,date<2020-03-15T00:00:01", *synops, "-o", out)
    assert result.returncode == 0, result.stderr
    expected = quorvel.read_bufr(synops, filters={"centre": [98, 88]})
    got = pd.read_csv(out)
    assert list(zip(got["file"], got["message"], got["subset"])) == \
        list(zip(expected["file"], expected["message"], expected["subset"]))
    assert len(got) == 15   # 12 subsets of centre 88, 3 messages of centre 98


def test_convert_where_looks_for_kinds_among_the_chosen_messages(tmp_path):
    out = tmp_path / "synop.parquet"
    result = cli("convert", "--where", "category=0", SYNOP, DATA / "pdbufr/temp_seven_messages.bufr", "-o", out)
    assert result.returncode == 0, result.stderr
    assert out.exists()


@pytest.mark.parametrize("conditions, text", [
    ("foo=1", "unknown header field 'foo' in 'foo=1'"),
    ("centre=x", "'centre=x': centre takes whole numbers"),
    ("date>=2009-01", "'date>=2009-01': a date is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]"),
    ("centre<1/2", "'centre<1/2': only = and != take several values"),
    ("centre", "'centre' is not a condition"),
    (",", "no condition in ','"),
])
def test_where_errors_are_usage_errors_of_the_subcommand(conditions, text):
    result = cli("decode", "--where", conditions, SYNOP)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: quorvel decode ")
    assert f"quorvel decode: error: argument --where: {text}" in result.stderr


# --- Parquet as pandas writes it -------------------------------------------------

@pytest.mark.parametrize("long", [False, True], ids=["wide", "long"])
def test_convert_writes_one_row_group_of_many_batches_with_dictionaries(tmp_path, long):
    pq = pytest.importorskip("pyarrow.parquet")
    source = tmp_path / "many.bufr"   # 0.5 MB, fewer than 2^20 values: batches of at most 256 KiB
    source.write_bytes(SYNOP.read_bytes() * 600 + (DATA / "pdbufr/synop_multi_subset_uncompressed.bufr").read_bytes()
                       * 200)
    out = tmp_path / "many.parquet"
    result = cli("convert", *(["--long"] if long else []), source, "-o", out)
    assert result.returncode == 0, result.stderr
    metadata = pq.ParquetFile(out).metadata
    assert metadata.num_row_groups == 1
    assert metadata.num_rows == pq.read_table(out).num_rows > 0
    texts = [metadata.row_group(0).column(i) for i in range(metadata.num_columns)
             if metadata.row_group(0).column(i).physical_type == "BYTE_ARRAY"]
    assert texts and all("RLE_DICTIONARY" in c.encodings and "PLAIN" not in c.encodings[2:] for c in texts)
    assert all(c.has_dictionary_page for c in texts)


# --- texts that name what happened -----------------------------------------------

def edition_102() -> bytes:
    from bufr_builder import build_message
    from decode_fixtures import bits

    message = bytearray(build_message(descriptors=[1001], data=bits((1, 7))))
    message[7] = 102
    return bytes(message)


def short_section4() -> bytes:
    from bufr_builder import build_message
    from decode_fixtures import bits

    return build_message(descriptors=[1001, 1002], data=bits((7, 7)))


# The package reads editions 2, 3 and 4, and a short section 4 is no table's fault;
# _quorvel's own texts stay as they are.
TEXT_CASES = [
    (edition_102, "unsupported BUFR edition 102 (editions 2, 3 and 4 are read)",
     "unsupported BUFR edition 102; only edition 4 is implemented"),
    (short_section4, "section 4 ends before the data its descriptors call for: 10 bits wanted at bit 7, 8 bits in "
                     "section 4",
     "csv/table parse error: not enough bits while reading section 4 at bit 7 for width 10 (8 bits available)"),
]


@pytest.mark.parametrize("make, package_text, module_text", TEXT_CASES, ids=["edition", "section 4"])
@pytest.mark.parametrize("command", ["info", "decode", "convert"])
def test_texts_say_what_happened(tmp_path, make, package_text, module_text, command):
    import _quorvel
    import quorvel

    path = tmp_path / "bad.bufr"
    path.write_bytes(make())
    out = ["-o", tmp_path / "out.csv"] if command == "convert" else []
    result = cli(command, path, *out)
    if command == "info" and make is short_section4:   # info reads headers only: nothing is wrong
        assert result.returncode == 0, result.stderr
        return
    assert result.returncode == 1
    edition = 102 if make is edition_102 else 4
    assert result.stderr.splitlines()[0] == f"quorvel: {path}: message 1 at offset 0 (edition {edition}): " \
        f"{package_text}" + (" (read with the bundled WMO tables version 36)" if make is short_section4 else "")
    with pytest.raises(quorvel.DecodeError) as raised:
        quorvel.read_values(path)
    assert str(raised.value).endswith(f": {package_text}")
    with pytest.raises(ValueError) as raised:
        _quorvel.decode_values_with_tables(make(), quorvel.default_tables())
    assert str(raised.value) == module_text


# --- help and usage ----------------------------------------------------------------

@pytest.mark.parametrize("command", ["info", "decode", "convert"])
def test_source_help_names_glob_patterns(command):
    result = cli(command, "--help")
    assert result.returncode == 0
    assert "glob pattern in quotes ('data/*.bufr'" in " ".join(result.stdout.split())


def test_a_quoted_glob_pattern_reads_its_files_sorted(tmp_path):
    for name in ("b.bufr", "a.bufr", "c.txt"):
        (tmp_path / name).write_bytes(SYNOP.read_bytes())
    result = cli("info", f"{tmp_path}{os.sep}*.bufr")
    assert result.returncode == 0, result.stderr
    assert [line.split(" offset=")[0] for line in result.stdout.splitlines()] == \
        [str(tmp_path / "a.bufr")] * 3 + [str(tmp_path / "b.bufr")] * 3


@pytest.mark.parametrize("args, usage, error", [
    (["decode", "--foo", "x"], "usage: quorvel decode ", "quorvel decode: error: unrecognized arguments: --foo"),
    (["info", "x", "--long"], "usage: quorvel info ", "quorvel info: error: unrecognized arguments: --long"),
    (["convert", "x", "-o", "y.csv", "--json"], "usage: quorvel convert ",
     "quorvel convert: error: unrecognized arguments: --json"),
    (["convert", "x"], "usage: quorvel convert ", "quorvel convert: error: the following arguments are required: "
                                                  "-o/--output"),
    (["frob"], "usage: quorvel [-h]", "quorvel: error: argument command: invalid choice: 'frob'"),
])
def test_a_usage_error_shows_the_usage_of_its_subcommand(args, usage, error):
    result = cli(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(usage)
    assert error in result.stderr.splitlines()[-1]

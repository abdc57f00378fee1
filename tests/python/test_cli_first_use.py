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

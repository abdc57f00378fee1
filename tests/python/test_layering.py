"""The core library stays free of Python."""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_core_never_includes_python_h():
    core = ROOT / "src" / "core"
    if not core.is_dir():
        pytest.skip("source tree not available")
    offenders = [str(p.relative_to(ROOT)) for p in core.rglob("*.[ch]pp") if "Python.h" in p.read_text()]
    assert offenders == []

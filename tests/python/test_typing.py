"""The package's stubs and annotations resolve for a user's type checker."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

USER_CODE = textwrap.dedent('''
    import quorvel
    from quorvel import _engine

    frame = quorvel.read_bufr("a.bufr", columns=["airTemperature"], filters={"#1#airTemperature": (250, 300)})
    values = quorvel.read_values(b"", errors="skip", threads=2)
    for message in quorvel.iter_messages([b"", "b.bufr"]):
        offset: int = message.offset
        error: str | None = message.error
    found: list[tuple[int, int, int, str | None]] = _engine.scan(b"")
    wrong: str = quorvel.iter_messages(b"")  # the one error mypy must report
''')


def test_mypy_resolves_the_public_api(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(USER_CODE)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
                             "--cache-dir", str(tmp_path / "cache"), str(script)],
                            capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, result.stdout
    assert "user.py:11:" in errors[0] and "Iterator[Message]" in errors[0]


@pytest.mark.parametrize("code", [
    "import _quorvel\nwrong: int = _quorvel.parse_bytes(b'')\n",
    "import quorvel\nwrong: int = quorvel.parse_bytes(b'')\n",
    "from quorvel import TableSet\nwrong: int = TableSet.from_bufr4_45('tables')\n",
], ids=["native module", "package", "class"])
def test_mypy_finds_the_native_module_stub_of_the_installed_package(tmp_path, code):
    # No --ignore-missing-imports: an unresolved _quorvel would be Any, and the wrong line pass.
    script = tmp_path / "user.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                             str(script)], capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, result.stdout
    assert "user.py:2:" in errors[0] and "[assignment]" in errors[0]

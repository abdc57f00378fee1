"""Writes ecCodes-style table directories for tests."""

from __future__ import annotations

import pathlib


def write_table_dir(
    directory: pathlib.Path,
    elements: list[str] | None = None,
    sequences: list[str] | None = None,
    code_tables: dict[str, str] | None = None,
) -> pathlib.Path:
    """element.table and sequence.def from lines (None leaves the file out);
    codetables/ from file name -> text (None leaves the directory out)."""
    directory.mkdir(parents=True, exist_ok=True)
    if elements is not None:
        (directory / "element.table").write_text(
            "#code|abbreviation|type|name|unit|scale|reference|width|crex_unit|crex_scale|crex_width\n"
            + "".join(line + "\n" for line in elements)
        )
    if sequences is not None:
        (directory / "sequence.def").write_text("".join(line + "\n" for line in sequences))
    if code_tables is not None:
        folder = directory / "codetables"
        folder.mkdir(exist_ok=True)
        for name, text in code_tables.items():
            (folder / name).write_text(text)
    return directory

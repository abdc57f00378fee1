"""Code and flag table meanings from the WMO BUFR4 CSV files (BUFRCREX_CodeFlag_en_XX.csv)."""

from __future__ import annotations

import csv
import pathlib
import re
from dataclasses import dataclass, field

RANGE = re.compile(r"^(\d+)\s*-\s*(\d+)$")
ALL_BITS = re.compile(r"^All\s+(\d+)$")


@dataclass
class CodeFlagTable:
    figures: dict[int, str] = field(default_factory=dict)
    ranges: list[tuple[int, int, str]] = field(default_factory=list)
    all_bits: dict[int, str] = field(default_factory=dict)  # "All N": every one of N bits set


class CodeFlagTables:
    """Meanings of code-table values and of the bits of flag-table values."""

    def __init__(self, directory: pathlib.Path | str):
        self.tables: dict[int, CodeFlagTable] = {}
        for path in sorted(pathlib.Path(directory).glob("BUFRCREX_CodeFlag_en_*.csv")):
            with path.open(newline="", encoding="utf-8") as f:
                for row in csv.DictReader(f):
                    self._add(row)

    def _add(self, row: dict) -> None:
        try:
            code = int(row["FXY"])
        except (TypeError, ValueError):
            return
        text = " ".join(part for part in (row.get("EntryName_en"), row.get("EntryName_sub1_en"),
                                          row.get("EntryName_sub2_en")) if part)
        table = self.tables.setdefault(code, CodeFlagTable())
        figure = (row.get("CodeFigure") or "").strip()
        if figure.isdigit():
            table.figures[int(figure)] = text
        elif m := RANGE.match(figure):
            table.ranges.append((int(m[1]), int(m[2]), text))
        elif m := ALL_BITS.match(figure):
            table.all_bits[int(m[1])] = text

    def code_meaning(self, code: int, raw: int) -> str | None:
        table = self.tables.get(code)
        if table is None:
            return None
        if raw in table.figures:
            return table.figures[raw]
        return next((text for low, high, text in table.ranges if low <= raw <= high), None)

    def flag_meaning(self, code: int, raw: int, width: int) -> str | None:
        """The meanings of the set bits; bit 1 is the most significant of `width` bits."""
        table = self.tables.get(code)
        if table is None or width <= 0:
            return None
        if raw == (1 << width) - 1 and width in table.all_bits:
            return table.all_bits[width]
        texts = [table.figures[bit] for bit in range(1, width + 1)
                 if raw >> (width - bit) & 1 and bit in table.figures]
        return "; ".join(texts) if texts else None

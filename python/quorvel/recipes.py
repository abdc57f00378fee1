"""Tables of the reports users ask for most, made from the values in context
(:mod:`quorvel.context`): :func:`synop`, one row per surface report, and
:func:`temp`, one row per level of a sounding.

Each column says which elements it takes; a value is taken only where the
qualifiers in force say it is the one meant (the temperature with its sensor
height, the precipitation with its period, a level's values with its pressure),
never from its place in a template.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

import numpy as np

from quorvel.columns import ELEMENT, TEXT, Columns, Tables, decode, subset_of_rows
from quorvel.context import QUALIFIER_KINDS, context_columns, qualifier_rows
from quorvel.extras import require
from quorvel.sources import Source

if TYPE_CHECKING:
    import pandas

_KIND = {kind.column: k for k, kind in enumerate(QUALIFIER_KINDS)}
#: Standard gravity: geopotential (m2 s-2, 0 10 003) over it is geopotential height (gpm).
GRAVITY = 9.80665


def synop(source: Source, *, tables: Tables | None = None, definitions: str | os.PathLike | None = None,
          errors: str = "raise", threads: int | None = None) -> "pandas.DataFrame":
    """One row per surface report (subset) of `source`, with the columns

    ``station`` (WMO block and station number 0 01 001/002 as "BBSSS", else the WIGOS
    identifier 0 01 125-128 as "S-I-N-LOCAL"), ``time`` (0 04 001-005),
    ``latitude``/``longitude`` (0 05 001/002, 0 06 001/002), ``height`` (of the station
    ground, 0 07 030, else 0 07 001), ``stationPressure`` (0 10 004) and
    ``mslPressure`` (0 10 051) in Pa; ``airTemperature`` and ``dewpointTemperature``
    (0 12 101/001, 0 12 103/003, K) and ``windDirection`` (0 11 001, degrees) and
    ``windSpeed`` (0 11 002, m/s), each with the height of its sensor in force
    (``...SensorHeight``, m; NaN where the report gives none): a temperature taken at
    32 m stays at 32 m, select ``airTemperatureSensorHeight == 2`` for the 2 m one;
    and ``precipitation_<H>h`` (0 13 011, kg m-2) for each period of H hours given
    (0 04 024 = -H; ``precipitation_<M>min`` for a period of minutes that are no whole hour).

    Each column takes the first value of its elements in the report; arguments as in
    :func:`quorvel.read_values`.
    """
    require("pandas", "pandas")
    import pandas as pd

    decoded = _decoded(source, tables, definitions, errors, threads)
    v = _Values(decoded)
    sensor = v.context["sensorHeight"]
    columns = {
        "station": _stations(decoded, v),
        "time": _times(v),
        "latitude": v.first(5001, 5002),
        "longitude": v.first(6001, 6002),
        "height": v.first_of_codes([7030], [7001]),
        "stationPressure": v.first(10004),
        "mslPressure": v.first(10051),
    }
    for name, codes in (("airTemperature", (12101, 12001)), ("dewpointTemperature", (12103, 12003)),
                        ("windDirection", (11001,)), ("windSpeed", (11002,))):
        rows = v.rows(*codes)
        columns[name] = v.first_at(rows)
        columns[name + "SensorHeight"] = v.first_at(rows, sensor)
    columns.update(_precipitation(v))
    frame = pd.DataFrame(columns)
    frame.attrs["errors"] = decoded.errors
    return frame


def temp(source: Source, *, tables: Tables | None = None, definitions: str | os.PathLike | None = None,
         errors: str = "raise", threads: int | None = None) -> "pandas.DataFrame":
    """One row per level of every sounding (subset) of `source`: each value of pressure
    (0 07 004) begins a level, and a level's values are those with its pressure in force.

    Columns: ``station``, ``time``, ``latitude``, ``longitude`` of the sounding (as in
    :func:`synop`; the launch time and place), ``pressure`` (Pa),
    ``geopotentialHeight`` (gpm: 0 10 009, else 0 10 003 over standard gravity),
    ``airTemperature`` (0 12 101/001, K), ``dewpointTemperature`` (0 12 103/003, K),
    ``windDirection`` (0 11 001), ``windSpeed`` (0 11 002), and the level's
    significance: ``verticalSoundingSignificance`` (0 08 001, after the pressure in
    older templates) and ``extendedVerticalSoundingSignificance`` (0 08 042, before
    it), flag values as numbers; ``timeDisplacement`` (0 04 086, s since launch).
    Levels keep their order in the report (wind shear levels, whose temperature
    is NaN, included). Arguments as in :func:`quorvel.read_values`.
    """
    require("pandas", "pandas")
    import pandas as pd

    decoded = _decoded(source, tables, definitions, errors, threads)
    v = _Values(decoded)
    levels = v.rows(7004)
    sounding = v.subset[levels]
    level_of = qualifier_rows(decoded.arrays, _KIND["pressureLevel"])   # per row: its level's row

    def per_level(*codes: int) -> np.ndarray:
        """Per level: the first value of `codes` with that level's pressure in force."""
        rows = v.rows(*codes)
        rows = rows[level_of[rows] >= 0]
        out = np.full(len(levels), np.nan)
        at = np.searchsorted(levels, level_of[rows])
        out[at[::-1]] = v.value[rows[::-1]]
        return out

    def at_levels(column: str) -> np.ndarray:
        return v.context[column][levels]

    height = per_level(10009)
    geopotential = per_level(10003) / GRAVITY
    frame = pd.DataFrame({
        "station": _stations(decoded, v)[sounding],
        "time": _times(v)[sounding],
        "latitude": v.first(5001, 5002)[sounding],
        "longitude": v.first(6001, 6002)[sounding],
        "pressure": v.value[levels],
        "geopotentialHeight": np.where(np.isnan(height), geopotential, height),
        "airTemperature": per_level(12101, 12001),
        "dewpointTemperature": per_level(12103, 12003),
        "windDirection": per_level(11001),
        "windSpeed": per_level(11002),
        "verticalSoundingSignificance": per_level(8001),
        "extendedVerticalSoundingSignificance": at_levels("extendedVerticalSoundingSignificance"),
        "timeDisplacement": at_levels("timePeriod"),
    })
    frame.attrs["errors"] = decoded.errors
    return frame


def _decoded(source: Source, tables: Tables | None, definitions: str | os.PathLike | None, errors: str,
             threads: int | None) -> Columns:
    # Every value is kept: which qualifier is in force depends on all of them.
    return decode(source, tables, definitions, errors, threads, long_table=False, context=True)


class _Values:
    """The numbers of one decode that are present, with their subsets and context."""

    def __init__(self, decoded: Columns):
        a = decoded.arrays
        self.subsets = len(decoded.subset_starts)
        self.descriptor = a["descriptor"]
        self.value = a["value"]
        self.context = context_columns(a)
        numbers = np.flatnonzero((a["kind"] == ELEMENT) & ~a["missing"])
        self._numbers = numbers
        self._descriptor = self.descriptor[numbers]
        self.subset = np.full(len(self.value), -1, dtype=np.int64)
        self.subset[numbers] = subset_of_rows(decoded, numbers)

    def rows(self, *codes: int) -> np.ndarray:
        """The rows (ascending) of present values of `codes`."""
        return self._numbers[np.isin(self._descriptor, codes)]

    def first_at(self, rows: np.ndarray, values: np.ndarray | None = None) -> np.ndarray:
        """Per subset: `values` (default: the value) at the first of `rows` in it, or NaN."""
        out = np.full(self.subsets, np.nan)
        out[self.subset[rows][::-1]] = (self.value if values is None else values)[rows[::-1]]
        return out

    def first(self, *codes: int) -> np.ndarray:
        return self.first_at(self.rows(*codes))

    def first_of_codes(self, *choices: list[int]) -> np.ndarray:
        """Per subset: the first value of the first choice of codes it has."""
        out = np.full(self.subsets, np.nan)
        for codes in reversed(choices):
            found = self.first(*codes)
            out = np.where(np.isnan(found), out, found)
        return out


def _stations(decoded: Columns, v: _Values) -> np.ndarray:
    """Per subset: "BBSSS" from the WMO block and station numbers, else the WIGOS identifier, else None."""
    block, number = v.first(1001), v.first(1002)
    out = np.full(v.subsets, None, dtype=object)
    wmo = ~np.isnan(block) & ~np.isnan(number)
    out[wmo] = [f"{int(b):02d}{int(s):03d}" for b, s in zip(block[wmo], number[wmo])]
    series, issuer, issue = v.first(1125), v.first(1126), v.first(1127)
    local = _first_texts(decoded, v, 1128)
    wigos = ~wmo & ~np.isnan(series) & (local != None)  # noqa: E711 (elementwise)
    out[wigos] = [f"{int(a)}-{int(b)}-{int(c)}-{d}" for a, b, c, d in
                  zip(series[wigos], issuer[wigos], issue[wigos], local[wigos])]
    return out


def _first_texts(decoded: Columns, v: _Values, code: int) -> np.ndarray:
    """Per subset: the first text of element `code`, or None."""
    a = decoded.arrays
    out = np.full(v.subsets, None, dtype=object)
    rows = decoded.text_rows
    chosen = (a["kind"][rows] == TEXT) & (a["descriptor"][rows] == code)
    rows, texts = rows[chosen], decoded.text_of_rows[chosen]
    # Assigned last row first, so that each subset keeps its first.
    out[subset_of_rows(decoded, rows)[::-1]] = [decoded.texts[t].strip() for t in texts[::-1]]
    return out


def _times(v: _Values) -> np.ndarray:
    """Per subset: the time of its first year, month, day, hour and minute (NaT where one is missing)."""
    import pandas as pd

    parts = {name: v.first(code) for name, code in (("year", 4001), ("month", 4002), ("day", 4003),
                                                  ("hour", 4004), ("minute", 4005))}
    parts["minute"] = np.where(np.isnan(parts["minute"]), 0, parts["minute"])
    return pd.to_datetime(pd.DataFrame(parts), errors="coerce").to_numpy()


def _precipitation(v: _Values) -> dict[str, np.ndarray]:
    """A column per period of 0 13 011 given, named for its hours; its first value per report."""
    rows = v.rows(13011)
    period = v.context["timePeriod"][rows]
    rows, period = rows[~np.isnan(period)], period[~np.isnan(period)]
    columns = {}
    for seconds in sorted(set(np.abs(period).tolist())):
        span = f"{seconds / 3600:g}h" if seconds % 3600 == 0 else f"{seconds / 60:g}min"
        columns["precipitation_" + span] = v.first_at(rows[np.abs(period) == seconds])
    return columns

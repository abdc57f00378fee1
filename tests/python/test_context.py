"""Values in context: the qualifiers in force at each value (read_values(context=True)),
conditions on them in read_bufr's columns, and the SYNOP and TEMP recipes, checked
against ecCodes' values of real reports.

ecCodes gives each report's values in data order; the reference pairs them the
plain way (the last value of a qualifier before a value, a missing one
cancelling it), independently of quorvel's columns.
"""

from __future__ import annotations

import functools
import math
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel import recipes
from quorvel.context import CONTEXT_COLUMNS

DATA = Path(__file__).resolve().parents[1] / "data"
# Temperature sensors at 1.5 m, 2 m and (wind) 10-11.7 m: edition 3, three stations.
SYNOP_15M = DATA / "pdbufr" / "synop_edition3_three_messages.bufr"
# DWD's SYNOPs: 44 messages, in the fifth a station whose temperature sensor is at 32 m.
SYNOP_32M = DATA / "pdbufr" / "local_tables_dwd_synop.bufr"
SYNOP_WIGOS = DATA / "pdbufr" / "synop_three_messages.bufr"
TEMP_OLD = DATA / "pdbufr" / "temp_seven_messages.bufr"          # 3 09 007: 0 08 001 after the pressure
TEMP_NEW = DATA / "pybufrkit" / "edition3_temp_four_messages.bufr"  # 3 09 052: 0 08 042 before it

SYNOPS = [SYNOP_15M, SYNOP_32M, SYNOP_WIGOS]
TEMPS = [TEMP_OLD, TEMP_NEW]


# --- the reference: ecCodes' values in data order -----------------------------------

@functools.lru_cache(maxsize=None)
def eccodes_subsets(path: Path) -> list[list[tuple[int, object]]]:
    """Every subset of every message as ecCodes decodes it: (code, value) in data order,
    None for a missing value."""
    eccodes = pytest.importorskip("eccodes")
    subsets = []
    with open(path, "rb") as f:
        while (h := eccodes.codes_bufr_new_from_file(f)) is not None:
            try:
                eccodes.codes_set(h, "unpack", 1)
                subsets += _subsets_of(eccodes, h)
            finally:
                eccodes.codes_release(h)
    return subsets


def _subsets_of(eccodes, h) -> list[list[tuple[int, object]]]:
    keys = []
    it = eccodes.codes_bufr_keys_iterator_new(h)
    while eccodes.codes_bufr_keys_iterator_next(it):
        keys.append(eccodes.codes_bufr_keys_iterator_get_name(it))
    eccodes.codes_bufr_keys_iterator_delete(it)
    data = keys[keys.index("subsetNumber") + 1:] if "subsetNumber" in keys else keys[keys.index("unexpandedDescriptors") + 1:]
    first = data[0].split("#")[-1]   # each subset begins with the template's first key
    subsets: list[list[tuple[int, object]]] = []
    for key in data:
        if key.split("#")[-1] == first:
            subsets.append([])
        try:
            code = int(eccodes.codes_get(h, key + "->code"))
        except Exception:
            continue
        if eccodes.codes_is_missing(h, key):
            value = None
        else:
            value = eccodes.codes_get(h, key)
            value = value if isinstance(value, str) else float(value)
        subsets[-1].append((code, value))
    return subsets


def first_value(subset, codes) -> float:
    return next((v for c, v in subset if c in codes and v is not None), math.nan)


def station(subset) -> str | None:
    block, number = first_value(subset, {1001}), first_value(subset, {1002})
    if not math.isnan(block):
        return f"{int(block):02d}{int(number):03d}"
    local = first_value(subset, {1128})
    if isinstance(local, str):
        return "-".join([*(str(int(first_value(subset, {c}))) for c in (1125, 1126, 1127)), local.strip()])
    return None


def with_qualifier(subset, codes, qualifier: int) -> tuple[float, float]:
    """The first present value of `codes` and the value of `qualifier` in force there."""
    in_force = math.nan
    for c, v in subset:
        if c == qualifier:
            in_force = math.nan if v is None else v
        elif c in codes and v is not None:
            return v, in_force
    return math.nan, math.nan


def precipitation(subset) -> dict[str, float]:
    """0 13 011 by the period (0 04 024 in hours, 0 04 025 in minutes) in force: the first of each."""
    out: dict[str, float] = {}
    span = None
    for c, v in subset:
        if c in (4024, 4025):
            seconds = None if v is None else abs(v) * (3600 if c == 4024 else 60)
            span = None if v is None else f"{seconds / 3600:g}h" if seconds % 3600 == 0 else f"{seconds / 60:g}min"
        elif c == 13011 and v is not None and span is not None:
            out.setdefault("precipitation_" + span, v)
    return out


def levels(subset) -> list[dict[str, float]]:
    """A level per present pressure (0 07 004): the values after it, up to the next pressure."""
    found: list[dict[str, float]] = []
    names = {10009: "geopotentialHeight", 12101: "airTemperature", 12001: "airTemperature",
             12103: "dewpointTemperature", 12003: "dewpointTemperature", 11001: "windDirection",
             11002: "windSpeed", 8001: "verticalSoundingSignificance"}
    current = None   # a missing pressure ends the level before it
    for c, v in subset:
        if c == 7004:
            current = {"pressure": v} if v is not None else None
            found += [current] if current else []
        elif current is not None and c in names and v is not None:
            current.setdefault(names[c], v)
        elif current is not None and c == 10003 and v is not None:
            current.setdefault("geopotentialHeight", v / recipes.GRAVITY)
    return found


# --- context columns ------------------------------------------------------------------

def test_context_columns_are_added_only_when_asked():
    plain = quorvel.read_values(SYNOP_15M)
    context = quorvel.read_values(SYNOP_15M, context=True)
    assert not set(CONTEXT_COLUMNS) & set(plain.columns)
    assert list(context.columns) == list(plain.columns) + list(CONTEXT_COLUMNS)
    pd.testing.assert_frame_equal(context[plain.columns], plain)
    assert all(context[name].dtype == np.float64 for name in CONTEXT_COLUMNS)


def test_context_columns_name_the_qualifier_in_force():
    df = quorvel.read_values(SYNOP_15M, context=True)
    first = df[(df.message == 1) & (df.kind == "element")]

    def at(key: str, rank: int = 0) -> pd.Series:
        return first[first.key == key].iloc[rank]

    # A 1.5 m sensor height survives the missing height above water given after it.
    assert at("airTemperature").sensorHeight == 1.5
    assert math.isnan(at("airTemperature").sensorHeightAboveWater)
    assert math.isnan(at("airTemperature").timePeriod)   # no period in force
    # A minimum temperature over the period from -24 h to 0 h: a pair. The one before
    # it, over the last hour (0 04 025 = -60 min), has a period and no end.
    tmin = first[first.key == "minimumTemperatureAtHeightAndOverPeriodSpecified"].dropna(subset="value")
    np.testing.assert_array_equal(tmin[["timePeriod", "timePeriodEnd"]].to_numpy(), [[-3600, np.nan], [-86400, 0]])
    # The standard deviation of the pressure, after 0 08 023 = 9 (10-minute statistics).
    spread = first[(first.firstOrderStatistics == 9)]
    assert len(spread) and (spread.timePeriod == -600).all()


def test_a_replication_ends_the_qualifiers_given_in_it():
    # In 3 09 052 the count of wind shear levels follows the replication of the
    # levels: the last level's pressure, significance and time are not its.
    values = quorvel.read_values(TEMP_NEW, context=True)
    counts = values[values.descriptor == 31001]
    assert len(counts) == values.message.nunique()
    assert counts[["pressureLevel", "extendedVerticalSoundingSignificance", "timePeriod"]].isna().all().all()
    levels = values[(values.descriptor == 12101) & ~values.missing]
    assert levels.pressureLevel.notna().all()


def test_context_columns_of_arrow_match_pandas():
    table = quorvel.read_values_arrow(TEMP_NEW, context=True)
    frame = quorvel.read_values(TEMP_NEW, context=True)
    for name in CONTEXT_COLUMNS:
        np.testing.assert_array_equal(table.column(name).to_numpy(zero_copy_only=False), frame[name].to_numpy())


# --- conditions in read_bufr's columns -----------------------------------------------

HEIGHT = "heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform"


@pytest.mark.parametrize("path", SYNOPS)
@pytest.mark.parametrize("metres", [2, 1.5, 32])
def test_conditioned_temperature_matches_eccodes_pairing(path, metres):
    name = f"airTemperature[{HEIGHT}={metres:g}]"
    got = quorvel.read_bufr(path, columns=[name])[name].to_numpy()
    expected = []
    for subset in eccodes_subsets(path):
        value, height = with_qualifier(subset, {12101}, 7032)
        expected.append(value if height == metres else math.nan)
    np.testing.assert_allclose(got, expected, rtol=1e-9)


def test_the_32m_sensor_is_not_taken_as_2m():
    name2, name32 = f"airTemperature[{HEIGHT}=2]", f"airTemperature[{HEIGHT}=32]"
    frame = quorvel.read_bufr(SYNOP_32M, columns=[name2, name32, "#1#airTemperature"])
    at32 = frame[name32].notna()
    assert at32.sum() == 1
    assert frame.loc[at32, name2].isna().all()
    assert frame.loc[at32, name32].iloc[0] == frame.loc[at32, "#1#airTemperature"].iloc[0]


def test_conditions_on_time_periods_and_several_qualifiers():
    df = quorvel.read_values(SYNOP_15M, context=True)
    rain = df[(df.key == "totalPrecipitationOrTotalWaterEquivalent") & ~df.missing]
    six = rain[rain.timePeriod == -6 * 3600].groupby("message").value.first()
    name = "totalPrecipitationOrTotalWaterEquivalent[timePeriod=-6]"
    both = f"totalPrecipitationOrTotalWaterEquivalent[timePeriod=-6,{HEIGHT}=1.5]"
    frame = quorvel.read_bufr(SYNOP_15M, columns=[name, both, "blockNumber"])
    np.testing.assert_array_equal(frame[name].to_numpy(), six.reindex([1, 2, 3]).to_numpy())
    assert list(frame.columns[-3:]) == [name, both, "#1#blockNumber"]
    at_15 = rain[(rain.timePeriod == -6 * 3600) & (rain.sensorHeight == 1.5)].groupby("message").value.first()
    np.testing.assert_array_equal(frame[both].to_numpy(), at_15.reindex([1, 2, 3]).to_numpy())
    assert frame[both].notna().sum() == 1   # the second gauge is at 1.37 m, the third has no height


@pytest.mark.parametrize("name, says", [
    ("airTemperature[heightOfSensor=2", "not a conditioned column"),
    ("airTemperature[]", "not a condition"),
    ("airTemperature[windSpeed=2]", "'windSpeed' in 'airTemperature[windSpeed=2]' is not a qualifier"),
    ("airTemperature[timePeriod=minus six]", "not a condition"),
    ("airTemperature[timePeriod=1.2.3]", "not a number"),
    ("#1#airTemperature[timePeriod=-6]", "not a rank"),
])
def test_a_badly_written_condition_says_what_is_wrong(name, says):
    with pytest.raises(ValueError, match=re.escape(says)):
        quorvel.read_bufr(SYNOP_15M, columns=[name])


# --- recipes --------------------------------------------------------------------------

@pytest.mark.parametrize("path", SYNOPS)
def test_synop_recipe_matches_eccodes(path):
    frame = recipes.synop(path)
    subsets = eccodes_subsets(path)
    assert len(frame) == len(subsets)
    for row, subset in zip(frame.itertuples(), subsets):
        assert row.station == station(subset) or (pd.isna(row.station) and station(subset) is None)
        assert row.time == pd.Timestamp(*(int(first_value(subset, {c})) for c in range(4001, 4006)))
        for column, codes in (("latitude", {5001, 5002}), ("longitude", {6001, 6002}),
                              ("stationPressure", {10004}), ("mslPressure", {10051})):
            assert _same(getattr(row, column), first_value(subset, codes)), column
        for column, codes in (("airTemperature", {12101, 12001}), ("dewpointTemperature", {12103, 12003}),
                              ("windSpeed", {11002})):
            value, height = with_qualifier(subset, codes, 7032)
            assert _same(getattr(row, column), value), column
            assert _same(getattr(row, column + "SensorHeight"), height), column
        for column, value in precipitation(subset).items():
            assert _same(frame.loc[row.Index, column], value), column


def test_synop_recipe_keeps_the_height_of_each_sensor():
    frame = recipes.synop(SYNOP_32M)
    heights = frame.airTemperatureSensorHeight
    assert (heights == 32).sum() == 1 and (heights == 2).sum() > 10


@pytest.mark.parametrize("path", TEMPS)
def test_temp_recipe_matches_eccodes(path):
    frame = recipes.temp(path)
    expected = [level for subset in eccodes_subsets(path) for level in levels(subset)]
    assert len(frame) == len(expected) > 20
    for row, level in zip(frame.itertuples(index=False), expected):
        for column in ("pressure", "geopotentialHeight", "airTemperature", "dewpointTemperature",
                       "windDirection", "windSpeed"):
            assert _same(getattr(row, column), level.get(column, math.nan)), (column, level)
        if "verticalSoundingSignificance" in level:
            assert row.verticalSoundingSignificance == level["verticalSoundingSignificance"]


def test_temp_recipe_takes_the_significance_given_before_the_pressure():
    frame = recipes.temp(TEMP_NEW)
    extended = []
    for subset in eccodes_subsets(TEMP_NEW):
        in_force = math.nan
        for c, v in subset:
            if c == 8042:
                in_force = math.nan if v is None else v
            elif c == 7004 and v is not None:
                extended.append(in_force)
    np.testing.assert_array_equal(frame.extendedVerticalSoundingSignificance.to_numpy(), extended)
    assert frame.timeDisplacement.notna().any()


def _same(got, expected) -> bool:
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(got, float) and math.isnan(got)
    return math.isclose(got, expected, rel_tol=1e-6, abs_tol=1e-9)



def test_conditions_hold_per_kind_of_report_and_agree_with_the_temp_recipe():
    name = "airTemperature[pressure=50000]"
    frames = quorvel.read_bufr([SYNOP_15M, TEMP_OLD], columns=[name], by="template")
    assert frames["000-surface-land"][name].isna().all()
    levels = recipes.temp(TEMP_OLD)
    at_500 = levels[levels.pressure == 50000].airTemperature.to_numpy()
    np.testing.assert_array_equal(frames["002-soundings"][name].to_numpy(), at_500)


def test_context_is_the_same_on_one_thread_and_on_several():
    # Several threads decode runs of messages and place them in order, compressed
    # messages laid out from their columns: the replication marks travel with them.
    files = sorted((DATA / "pdbufr").glob("*.bufr")) + sorted((DATA / "pybufrkit").glob("*.bufr"))
    one = quorvel.read_values(files, context=True, threads=1, errors="skip")
    four = quorvel.read_values(files, context=True, threads=4, errors="skip")
    for name in CONTEXT_COLUMNS:
        np.testing.assert_array_equal(one[name].to_numpy(), four[name].to_numpy(), err_msg=name)
    assert one.pressureLevel.notna().sum() > 1000 and one.timePeriod.notna().sum() > 1000

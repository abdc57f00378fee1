"""read_bufr against pdbufr's flat reader (ecCodes underneath), on pdbufr's own sample files.

pdbufr is a peer here, used as a black box: each query names a column of
pdbufr's flat frame and the read_bufr column that holds the same quantity; the
two must hold the same numbers (or texts), report by report. Where only the
names differ, the table says why.
"""

import functools
import pathlib
import warnings
from typing import NamedTuple

import numpy as np
import pytest

import quorvel
from conftest import DATA

pd = pytest.importorskip("pandas")
try:
    import pdbufr
except Exception as error:  # ImportError, or no ecCodes library for its bindings
    pytest.skip(f"pdbufr is not usable: {error}", allow_module_level=True)

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
TYPICAL = "typicalDate+typicalTime"


class Query(NamedTuple):
    file: str        # in tests/data/pdbufr
    what: str
    pdbufr: str      # pdbufr's flat column (TYPICAL: its date and time columns together)
    quorvel: str = ""  # read_bufr's column where the name differs


def same_name(file, what, *names):
    return [Query(file, f"{what} ({name})", name) for name in names]


SYNOP = "synop_three_messages.bufr"
MULTI = "synop_multi_subset_uncompressed.bufr"
SYNOP3 = "synop_edition3_three_messages.bufr"
TEMP = "temp_seven_messages.bufr"
AIRCRAFT = "aircraft_compressed.bufr"
HIRS = "satellite_hirs_compressed_first_message.bufr"
CYCLONE = "tropical_cyclone_compressed.bufr"
WAVE = "wave_uncompressed.bufr"
ENSEMBLE = "ensemble_local_tables_compressed.bufr"  # ECMWF local elements: needs a definitions root

QUERIES = [
    # The header: same fields, other names.
    *[Query(f, "originating centre", "bufrHeaderCentre", "centre") for f in (SYNOP, SYNOP3, HIRS, WAVE)],
    *[Query(f, "data category", "dataCategory", "data_category") for f in (SYNOP, TEMP, HIRS, CYCLONE)],
    *[Query(f, "master table version", "masterTablesVersionNumber", "master_version") for f in (SYNOP, SYNOP3, AIRCRAFT)],
    *[Query(f, "typical date and time", TYPICAL, "typical_datetime")
      for f in (SYNOP, MULTI, SYNOP3, TEMP, AIRCRAFT, HIRS, CYCLONE, WAVE)],
    # SYNOP, edition 4, one subset a message; WIGOS identifiers, no WMO station number.
    *same_name(SYNOP, "station", "#1#wigosIdentifierSeries", "#1#wigosIssuerOfIdentifier",
               "#1#wigosLocalIdentifierCharacter", "#1#longStationName"),
    *same_name(SYNOP, "position", "#1#latitude", "#1#longitude", "#1#heightOfStationGroundAboveMeanSeaLevel"),
    *same_name(SYNOP, "time", "#1#year", "#1#month", "#1#day", "#1#hour", "#1#minute"),
    *same_name(SYNOP, "2 m temperature", "#1#heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform", "#1#airTemperature",
               "#1#dewpointTemperature"),
    *same_name(SYNOP, "pressure", "#1#nonCoordinatePressure"),
    # SYNOP, edition 4, twelve subsets in one uncompressed message.
    *same_name(MULTI, "station", "#1#blockNumber", "#1#stationNumber", "#1#stationOrSiteName"),
    *same_name(MULTI, "position", "#1#latitude", "#1#longitude"),
    *same_name(MULTI, "time", "#1#day", "#1#hour"),
    *same_name(MULTI, "temperatures", "#1#airTemperature", "#1#dewpointTemperature",
               "#1#maximumTemperatureAtHeightAndOverPeriodSpecified"),
    *same_name(MULTI, "wind", "#1#windDirection", "#1#windSpeed", "#2#maximumWindGustSpeed"),  # no pressure here
    # SYNOP, edition 3 (year of century), tables versions 14 and 16 in one file.
    *same_name(SYNOP3, "station", "#1#blockNumber", "#1#stationNumber"),
    *same_name(SYNOP3, "position", "#1#latitude", "#1#longitude"),
    *same_name(SYNOP3, "time", "#1#year", "#1#day", "#1#hour"),
    *same_name(SYNOP3, "temperatures", "#1#airTemperature", "#1#minimumTemperatureAtHeightAndOverPeriodSpecified",
               "#1#groundMinimumTemperaturePast12Hours"),
    *same_name(SYNOP3, "pressure", "#1#pressureReducedToMeanSeaLevel", "#1#24HourPressureChange"),
    # TEMP, edition 3: levels are ranks of one subset.
    *same_name(TEMP, "station", "#1#blockNumber", "#1#stationNumber"),
    *same_name(TEMP, "position", "#1#latitude", "#1#longitude", "#1#heightOfStation"),
    *same_name(TEMP, "time", "#1#day", "#1#hour"),
    *same_name(TEMP, "levels", "#1#pressure", "#3#pressure", "#3#airTemperature", "#3#dewpointTemperature",
               "#5#nonCoordinateGeopotential", "#10#windSpeed"),
    # Aircraft, compressed, texts per subset.
    *same_name(AIRCRAFT, "aircraft", "#1#aircraftRegistrationNumberOrOtherIdentification"),
    *same_name(AIRCRAFT, "position", "#1#latitude", "#1#longitude", "#1#flightLevel"),
    *same_name(AIRCRAFT, "time", "#1#hour", "#1#minute"),
    *same_name(AIRCRAFT, "observation", "#1#airTemperature", "#1#windDirection", "#1#windSpeed"),
    # Satellite: one compressed HIRS message, 1008 fields of view; channel 8.
    *same_name(HIRS, "satellite", "#1#satelliteIdentifier", "#1#fieldOfViewNumber"),
    *same_name(HIRS, "position", "#1#latitude", "#1#longitude", "#1#satelliteZenithAngle"),
    *same_name(HIRS, "time", "#1#minute", "#1#second"),
    *same_name(HIRS, "channel 8", "#8#tovsOrAtovsOrAvhrrInstrumentationChannelNumber", "#8#brightnessTemperature",
               "#8#channelQualityFlagsForAtovs"),
    # The quality indicators that 2 22 000 and its bitmap attach to channels 1 to 19: ecCodes
    # names each after the element it qualifies (ranks counting on after the 19 channels);
    # read_bufr names them after their own Table B element (0 33 089).
    Query(HIRS, "quality indicator of channel 1", "#20#brightnessTemperature",
          "#1#noiseEquivalentDeltaTemperatureNedtQualityIndicatorsForWarmTargetCalibration"),
    Query(HIRS, "quality indicator of channel 19", "#38#brightnessTemperature",
          "#19#noiseEquivalentDeltaTemperatureNedtQualityIndicatorsForWarmTargetCalibration"),
    # Tropical cyclone, compressed ensemble forecast: the storm's track by rank.
    *same_name(CYCLONE, "storm", "#1#stormIdentifier", "#1#longStormName", "#1#ensembleMemberNumber"),
    *same_name(CYCLONE, "track position", "#1#latitude", "#2#latitude", "#2#longitude", "#5#latitude"),
    *same_name(CYCLONE, "time", "#1#day", "#1#hour", "#3#timePeriod"),
    *same_name(CYCLONE, "pressure and wind", "#1#pressureReducedToMeanSeaLevel", "#2#pressureReducedToMeanSeaLevel",
               "#1#windSpeedAt10M"),
    # Wave spectra, uncompressed.
    *same_name(WAVE, "buoy", "#1#buoyOrPlatformIdentifier"),
    *same_name(WAVE, "position", "#1#latitude", "#1#longitude"),
    *same_name(WAVE, "time", "#1#day", "#1#hour"),
    *same_name(WAVE, "waves", "#1#significantWaveHeight", "#1#spectralPeakWavePeriod", "#20#wavebandCentralFrequency"),
    # Ensemble forecast with ECMWF local elements, compressed, tables from a definitions root.
    *same_name(ENSEMBLE, "position", "#1#latitude", "#1#longitude"),
    *same_name(ENSEMBLE, "time", "#1#day", "#1#hour", "#2#timePeriod"),
    *same_name(ENSEMBLE, "forecast", "#1#dataType", "#1#ensembleMemberNumber", "#1#cape", "#31#cape"),
]


def is_missing(cell) -> bool:
    return cell is None or (isinstance(cell, float) and np.isnan(cell)) or cell is pd.NaT


@functools.lru_cache(maxsize=None)
def pdbufr_frame(file: str):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pdbufr.read_bufr(DATA / "pdbufr" / file, flat=True)


@functools.lru_cache(maxsize=None)
def quorvel_frame(file: str):
    if file != ENSEMBLE:
        return quorvel.read_bufr(DATA / "pdbufr" / file)
    if not DEFINITIONS.is_dir():
        pytest.skip("no ecCodes definitions")
    return quorvel.read_bufr(DATA / "pdbufr" / file, definitions=DEFINITIONS)


def pdbufr_column(frame, name: str) -> list:
    if name == TYPICAL:
        stamps = frame["typicalDate"].astype(str) + frame["typicalTime"].astype(str).str.zfill(6)
        return list(pd.to_datetime(stamps, format="%Y%m%d%H%M%S"))
    return list(frame[name])


@pytest.mark.parametrize("query", QUERIES, ids=[f"{q.file.removesuffix('.bufr')}:{q.pdbufr}" for q in QUERIES])
def test_read_bufr_gives_pdbufr_numbers(query):
    ours = quorvel_frame(query.file)
    theirs = pdbufr_frame(query.file)
    expected = pdbufr_column(theirs, query.pdbufr)
    got = list(ours[query.quorvel or query.pdbufr])
    assert len(got) == len(expected)
    assert any(not is_missing(cell) for cell in expected), "a query should compare something present"
    for row, (mine, peer) in enumerate(zip(got, expected)):
        if is_missing(peer):
            assert is_missing(mine), f"report {row}: pdbufr has none, read_bufr {mine!r}"
        elif isinstance(peer, str):
            assert mine == peer.rstrip(), f"report {row}"
        elif isinstance(peer, float):
            # ecCodes multiplies by a rounded power of ten where read_bufr divides by an
            # exact one, so its numbers may lie an ulp or two off the decimal value.
            assert abs(mine - peer) <= 2 * np.spacing(abs(peer)), f"report {row}: {mine!r} != {peer!r}"
        else:
            assert mine == peer, f"report {row}"


@pytest.mark.parametrize("file", sorted({q.file for q in QUERIES}))
def test_one_row_per_report_in_file_order(file):
    ours = quorvel_frame(file)
    theirs = pdbufr_frame(file)
    assert len(ours) == len(theirs)
    if "subsetNumber" in theirs:  # pdbufr numbers the subsets of uncompressed messages only
        assert list(ours["subset"]) == list(theirs["subsetNumber"])

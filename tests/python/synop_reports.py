"""SYNOP reports made up for writing, and the csv2bufr mapping that writes the same ones:
one home for the peer test and bench/bench_encode.py."""

import csv

import numpy as np
import pandas as pd

DESCRIPTORS = [307080]
TABLES_VERSION = 38

# Column -> (lowest, highest, decimals) of the made-up values.
NUMBERS = {
    "#1#blockNumber": (1, 99, 0), "#1#stationNumber": (1, 999, 0), "#1#stationType": (0, 1, 0),
    "#1#latitude": (-89.0, 89.0, 5), "#1#longitude": (-179.0, 179.0, 5),
    "#1#heightOfStationGroundAboveMeanSeaLevel": (0.0, 3000.0, 1),
    "#1#nonCoordinatePressure": (70000.0, 105000.0, -1), "#1#pressureReducedToMeanSeaLevel": (95000.0, 105000.0, -1),
    "#1#airTemperature": (230.0, 320.0, 2), "#1#dewpointTemperature": (220.0, 300.0, 2),
    "#1#relativeHumidity": (5, 100, 0), "#1#windDirection": (0, 360, 0), "#1#windSpeed": (0.0, 40.0, 1),
}
DATE = {"#1#year": 2024, "#1#month": 5, "#1#day": 1, "#1#minute": 0}


def reports(n: int, seed: int = 0) -> pd.DataFrame:
    """`n` SYNOP reports of 307080 without cloud layers, as read_bufr names their columns."""
    rng = np.random.default_rng(seed)
    columns = {}
    for name, (low, high, decimals) in NUMBERS.items():
        values = rng.uniform(low, high, n)
        columns[name] = np.round(values, decimals) if decimals else np.round(values).astype(np.int64)
    columns["#1#stationOrSiteName"] = [f"STATION {i}" for i in range(n)]
    for name, value in DATE.items():
        columns[name] = np.full(n, value)
    columns["#1#hour"] = rng.integers(0, 24, n)
    return pd.DataFrame(columns)


def plain(name: str) -> str:
    """A CSV column name for csv2bufr (its data references cannot hold '#')."""
    return name.split("#")[-1]


def csv2bufr_mapping() -> dict:
    """csv2bufr's mapping writing reports() with 307080, one report per message."""
    data = [{"eccodes_key": name, "value": f"data:{plain(name)}"}
            for name in [*NUMBERS, "#1#stationOrSiteName", *DATE, "#1#hour"]]
    header = [{"eccodes_key": key, "value": f"const:{value}"} for key, value in (
        ("edition", 4), ("masterTableNumber", 0), ("bufrHeaderCentre", 0), ("bufrHeaderSubCentre", 0),
        ("updateSequenceNumber", 0), ("dataCategory", 0), ("internationalDataSubCategory", 255),
        ("dataSubCategory", 255), ("masterTablesVersionNumber", TABLES_VERSION), ("localTablesVersionNumber", 0),
        ("observedData", 1), ("compressedData", 0), ("numberOfSubsets", 1),
        ("typicalSecond", 0))]
    header.append({"eccodes_key": "unexpandedDescriptors", "value": f"array:{DESCRIPTORS[0]}"})
    header += [{"eccodes_key": key, "value": f"data:{column}"} for key, column in (
        ("typicalYear", "year"), ("typicalMonth", "month"), ("typicalDay", "day"), ("typicalHour", "hour"),
        ("typicalMinute", "minute"))]
    metadata = {"label": "quorvel peer SYNOP", "description": "307080 without cloud layers", "version": "1",
                "author": "quorvel", "editor": "quorvel", "dateCreated": "2024-05-01", "dateModified": "2024-05-01",
                "id": "7c1f9f5e-2f55-4f0e-9a51-2d7f2b8f8d11"}
    return {"conformsTo": ["csv2bufr-template-v2.json"], "metadata": metadata,
            "inputShortDelayedDescriptorReplicationFactor": [], "inputDelayedDescriptorReplicationFactor": [0, 0],
            "inputExtendedDelayedDescriptorReplicationFactor": [], "number_header_rows": 1, "column_names_row": 1,
            "wigos_station_identifier": "const:0-20000-0-00000", "header": header, "data": data}


def csv_text(frame: pd.DataFrame) -> str:
    """The reports as csv2bufr reads them: texts quoted, numbers not."""
    return frame.rename(columns=plain).to_csv(index=False, quoting=csv.QUOTE_NONNUMERIC)

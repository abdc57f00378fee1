"""A small table directory and helpers for decoding synthetic messages."""

from __future__ import annotations

import math
import pathlib

import _quorvel
from bufr_builder import BitWriter, build_message
from table_files import write_table_dir

ELEMENTS = [
    "001001|blockNumber|long|WMO block number|Numeric|0|0|7",
    "001002|stationNumber|long|WMO station number|Numeric|0|0|10",
    "001015|stationName|string|Station name|CCITT IA5|0|0|24",
    "012101|airTemperature|double|Air temperature|K|2|0|16",
    "012001|oldTemperature|double|Temperature|K|1|-50|12",
    "010004|pressure|long|Pressure|Pa|-1|0|14",
    "031001|delayedReplicationFactor|long|Delayed descriptor replication factor|Numeric|0|0|8",
    "031021|associatedFieldSignificance|table|Associated field significance|Code table|0|0|6",
    "031031|dataPresentIndicator|flag|Data present indicator|Flag table|0|0|1",
    "033007|percentConfidence|long|Per cent confidence|%|0|0|7",
    "020003|presentWeather|table|Present weather|Code table|0|0|9",
    "007030|heightOfStationGroundAboveMeanSeaLevel|double|Height of station|m|1|-4000|17",
]
SEQUENCES = ['"301001" = [ 001001, 001002 ]', '"300002" = [ 101002, 001001 ]', '"301002" = [ 400000 ]']
CODE_TABLES = {"20003.table": "0 0 Clear\n511 511 Missing value\n", "31021.table": "1 1 1-bit indicator of quality\n"}


def make_tables(directory: pathlib.Path) -> str:
    write_table_dir(directory, ELEMENTS, SEQUENCES, CODE_TABLES)
    return str(directory)


def bits(*fields) -> bytes:
    """fields: (value, width) pairs, or (bytes, width) for characters."""
    writer = BitWriter()
    for value, width in fields:
        if isinstance(value, (bytes, bytearray)):
            writer.put_text(bytes(value), width)
        else:
            writer.put(value, width)
    return writer.to_bytes()


def decode(table_dir: str, descriptors, data: bytes, subsets: int = 1, compressed: bool = False):
    message = build_message(descriptors=list(descriptors), data=data, subsets=subsets, compressed=compressed)
    return _quorvel.decode_values(message, table_dir)


def column(r0, width, nbinc=0, increments=()):
    """Fields of one compressed numeric column: R0, NBINC and the increments."""
    return [(r0, width), (nbinc, 6), *[(i, nbinc) for i in increments]]


def compressed(table_dir: str, descriptors, *fields, subsets: int):
    return decode(table_dir, descriptors, bits(*fields), subsets=subsets, compressed=True)


def shown(values):
    """(descriptor, data) pairs, markers and associated fields included."""
    return [(v.descriptor, v.data) for v in values]


# --- the same values from the object path and from the engine, as records to compare ---

def object_path_records(message: bytes, tables):
    """The values the object path (`_quorvel`) decodes, as (descriptor, name, number, text) records."""
    out = []
    for v in _quorvel.decode_values_with_tables(message, tables):
        text = v.raw_text
        number = None if text is not None or v.name == "signifyCharacter" else v.raw_value
        if v.name != "signifyCharacter" and v.raw_value is not None and v.raw is None:
            number = None  # a text element: raw_value is the text number
        out.append((v.descriptor, v.name, number, text))
    return out


def engine_records(frame):
    """The rows of a long table (`read_values`), as the records of object_path_records."""
    out = []
    for descriptor, name, kind, value, text in zip(frame["descriptor"], frame["name"], frame["kind"],
                                                   frame["value"], frame["text"]):
        number = None if kind == "text" or math.isnan(value) else value
        out.append((descriptor, name, number, text if isinstance(text, str) else None))
    return out

"""Names, units and code meanings of the bundled tables do not change with the version a
message declares where an element's definition (width, scale, unit) did not: each reads
as the newest bundled version of its definition. Other table paths read what they are given."""

import pathlib

import pytest

import quorvel
from bufr_builder import build_message
from decode_fixtures import bits

pytest.importorskip("pandas")

ECCODES = pathlib.Path("/usr/share/eccodes/definitions")

# 0 01 001 (7 bits), 0 02 001 (2 bits, code table), 0 12 101 (16 bits, scale 2), 0 11 001 (9 bits):
# each with one definition from version 13 to 45, spelled differently before version 31
# ("WMO BLOCK NUMBER", "CODE TABLE", "TEMPERATURE/DRY-BULB TEMPERATURE", "deg").
DESCRIPTORS = [1001, 2001, 12101, 11001]
DATA = bits((3, 7), (1, 2), (27315, 16), (270, 9))
AS_IN_45 = [("blockNumber", "WMO block number", "Numeric", None),
            ("stationType", "Type of station", "Code table", "Manned"),
            ("airTemperature", "Temperature/air temperature", "K", None),
            ("windDirection", "Wind direction", "degree true", None)]


def texts(frame):
    return [(k, n, u, None if m is None or m != m else m)
            for k, n, u, m in zip(frame["key"].astype(object), frame["name"].astype(object),
                                  frame["unit"].astype(object), frame["meaning"].astype(object))]


@pytest.mark.parametrize("version", [13, 14, 16, 30, 31, 45])
def test_bundled_tables_give_one_text_per_definition_whatever_the_version(version):
    frame = quorvel.read_values(build_message(descriptors=DESCRIPTORS, master_version=version, data=DATA))
    assert texts(frame) == AS_IN_45
    assert frame["value"].tolist()[:1] + frame["value"].tolist()[2:] == [3.0, 273.15, 270.0]


def test_a_new_definition_keeps_its_own_texts():
    # 0 14 001: 12 bits in version 13, 17 bits from version 14 on.
    v13 = quorvel.read_values(build_message(descriptors=[14001], master_version=13, data=bits((5, 12))))
    v14 = quorvel.read_values(build_message(descriptors=[14001], master_version=14, data=bits((5, 17))))
    assert v13["name"].tolist() == ["LONG-WAVE RADIATION, INTEGRATED OVER 24 HOURS"]
    assert v14["name"].tolist() == ["Long-wave radiation, integrated over 24 hours"]


def test_a_group_by_over_several_versions_finds_one_text_per_element():
    messages = b"".join(build_message(descriptors=DESCRIPTORS, master_version=v, data=DATA) for v in (14, 30, 45))
    frame = quorvel.read_values(messages)
    assert frame.groupby(["descriptor", "name", "unit"], observed=True).size().tolist() == [3, 3, 3, 3]


@pytest.mark.skipif(not (ECCODES / "bufr/tables/0/wmo/14").is_dir(), reason="no ecCodes definitions")
def test_a_definitions_root_reads_as_its_tables_say():
    frame = quorvel.read_values(build_message(descriptors=DESCRIPTORS, master_version=14, data=DATA),
                                definitions=ECCODES)
    assert texts(frame)[:2] == [("blockNumber", "WMO BLOCK NUMBER", "Numeric", None),
                                ("stationType", "TYPE OF STATION", "CODE TABLE", "MANNED STATION")]

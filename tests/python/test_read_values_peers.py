"""read_values and read_bufr against other readers of the same messages: the object path
of _quorvel (meanings of compressed data) and ecCodes (edition 3 headers), and the bundled
tables of the version a message declares."""

import math
import pathlib

import pytest

import _quorvel
import quorvel
from bufr_builder import build_message
from conftest import DATA
from decode_fixtures import bits

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
needs_tree = pytest.mark.skipif(not (DEFINITIONS / "bufr").is_dir(),
                                reason="ecCodes definitions (Debian libeccodes-data) not installed")

COMPRESSED = ["pdbufr/aircraft_compressed.bufr", "pdbufr/op204_compressed_nul_padded_text.bufr",
              "pdbufr/satellite_hirs_compressed_first_message.bufr", "pdbufr/tropical_cyclone_compressed.bufr",
              "pybufrkit/bitmap_224255_237000_nested_delayed_compressed.bufr", "pybufrkit/compressed_satellite.bufr"]


@needs_tree
@pytest.mark.parametrize("name", COMPRESSED)
def test_meanings_of_compressed_data_are_those_of_the_object_path(name):
    path = DATA / name
    frame = quorvel.read_values(path, definitions=DEFINITIONS)
    values = [v for m in quorvel.iter_messages(path) for v in _quorvel.decode_values_with_definitions(m.data, str(DEFINITIONS))]
    assert len(frame) == len(values)
    # A missing value has no meaning in read_values (the object path gives the
    # meaning of all ones where the code table has one); a flag-table value has the
    # meanings of its set bits (the object path matches the value in the table).
    flag = (frame["unit"].astype(str).str.upper() == "FLAG TABLE").tolist()
    meanings = [None if isinstance(m, float) and math.isnan(m) else m for m in frame["meaning"].astype(object)]
    expected = [None if v.raw_value is None and v.raw_text is None else v.raw_meaning for v in values]
    assert [m for m, f in zip(meanings, flag) if not f] == [m for m, f in zip(expected, flag) if not f]
    assert any(m is not None for m in expected), "the file should hold code-table values"


EDITION3 = ["pdbufr/synop_edition3_three_messages.bufr", "pdbufr/temp_seven_messages.bufr",
            "pdbufr/ensemble_local_tables_compressed.bufr", "pybufrkit/edition3_temp_four_messages.bufr",
            "pybufrkit/edition3_centre74_junk_header.bufr", "pybufrkit/edition3_compressed_satellite.bufr"]
# read_bufr's header columns and the ecCodes keys that hold the same field.
ECCODES_KEYS = {"edition": "edition", "centre": "bufrHeaderCentre", "subcentre": "bufrHeaderSubCentre",
                "data_category": "dataCategory", "master_version": "masterTablesVersionNumber"}


def eccodes_headers(path):
    eccodes = pytest.importorskip("eccodes")
    headers = []
    with open(path, "rb") as f:
        while (handle := eccodes.codes_bufr_new_from_file(f)) is not None:
            try:
                fields = {column: eccodes.codes_get(handle, key) for column, key in ECCODES_KEYS.items()}
                fields["local_data_subcategory"] = eccodes.codes_get(handle, "dataSubCategory")
                fields["typical"] = tuple(eccodes.codes_get(handle, key) for key in (
                    "typicalYear", "typicalMonth", "typicalDay", "typicalHour", "typicalMinute"))
                headers.append(fields)
            finally:
                eccodes.codes_release(handle)
    return headers


@pytest.mark.parametrize("name", EDITION3)
def test_edition3_header_columns_are_those_of_eccodes(name):
    path = DATA / name
    frame = quorvel.read_bufr(path, errors="skip")
    first_rows = frame.drop_duplicates("message").set_index("message")
    expected = eccodes_headers(path)
    assert len(first_rows) > 0
    for number, row in first_rows.iterrows():
        want = expected[number - 1]
        assert {column: int(row[column]) for column in ECCODES_KEYS} == {c: want[c] for c in ECCODES_KEYS}
        assert int(row["local_data_subcategory"]) == want["local_data_subcategory"]
        t = row["typical_datetime"]
        assert (t.year, t.month, t.day, t.hour, t.minute) == want["typical"]


# The bundled tables of versions 13-30 come from ecCodes' tables, 31-45 from the WMO's. 0 14 001
# has 12 bits and reference -2048 in version 13, 17 bits and reference -65536 from version 14
# on: its width, reference and name tell which version a message was read with (a definition
# that did not change reads with the texts of the newest version that has it).
@pytest.mark.parametrize("version, width, value, name", [
    (13, 12, (5 - 2048) * 1000.0, "LONG-WAVE RADIATION, INTEGRATED OVER 24 HOURS"),
    (14, 17, (5 - 65536) * 1000.0, "Long-wave radiation, integrated over 24 hours"),
    (31, 17, (5 - 65536) * 1000.0, "Long-wave radiation, integrated over 24 hours"),
])
def test_read_values_reads_a_message_with_the_tables_of_its_version(version, width, value, name):
    message = build_message(descriptors=[14001], master_version=version, data=bits((5, width)))
    frame = quorvel.read_values(message)
    assert frame["name"].tolist() == [name]
    assert frame["value"].tolist() == [value]


@pytest.mark.parametrize("version, decodes", [(30, False), (38, False), (39, True)])
def test_an_element_is_known_from_the_version_that_added_it(version, decodes):
    # 0 01 016 (satellite sub-identifier) came with version 39.
    message = build_message(descriptors=[1016], master_version=version, data=bits((5, 16)))
    frame = quorvel.read_values(message, errors="skip")
    assert frame["value"].tolist() == ([5.0] if decodes else [])
    if not decodes:
        assert frame.attrs["errors"][0]["error"].startswith(
            f"descriptor 001016 was not found in Table B (centre 98, sub-centre 0, local tables version 0: read with "
            f"the bundled WMO tables version {version} and no local tables;")

"""Header fields of real messages against an independent decoder's index."""

import json

import pytest

import _quorvel
from conftest import DATA

HEADERS = json.loads((DATA / "message_headers.json").read_text())

# index field -> BufrMessage attribute
FIELDS = {
    "length": "total_length",
    "edition": "edition",
    "master_table": "master_table_number",
    "master_table_version": "master_tables_version_number",
    "local_table_version": "local_tables_version_number",
    "centre": "originating_centre",
    "subcentre": "originating_subcentre",
    "data_category": "data_category",
    "observed": "observed_data",
    "compressed": "compressed_data",
    "subsets": "number_of_subsets",
    "unexpanded_descriptors": "unexpanded_descriptors",
}

CASES = [
    (name, entry)
    for name, file in HEADERS.items()
    for entry in file["messages"]
]


def header_of(entry):
    return {FIELDS[k]: entry[k] for k in FIELDS}


def parsed_header(message):
    return {attribute: getattr(message, attribute) for attribute in FIELDS.values()}


@pytest.mark.parametrize("name, entry", CASES, ids=[f"{n}#{e['message_index']}" for n, e in CASES])
def test_parse_bytes_matches_index(name, entry):
    data = (DATA / name).read_bytes()
    one = data[entry["offset"] : entry["offset"] + entry["length"]]
    assert parsed_header(_quorvel.parse_bytes(one)) == header_of(entry)


ALL_EDITION4 = ["pdbufr/synop_three_messages.bufr", "pdbufr/synop_multi_subset_uncompressed.bufr",
                "pybufrkit/contrived_small.bufr", "pybufrkit/op203_change_reference_junk_header.bufr",
                "pybufrkit/compressed_satellite.bufr", "pybufrkit/op205_signify_character.bufr",
                "pybufrkit/section3_padded_odd.bufr"]


@pytest.mark.parametrize("name", ALL_EDITION4)
def test_parse_all_file_matches_index(name):
    messages = _quorvel.parse_all_file(str(DATA / name))
    assert [parsed_header(m) for m in messages] == [header_of(e) for e in HEADERS[name]["messages"]]


def test_bulletin_header_before_the_message_is_skipped():
    data = (DATA / "pybufrkit/op203_change_reference_junk_header.bufr").read_bytes()
    assert not data.startswith(b"BUFR")
    with pytest.raises(ValueError, match="^missing BUFR marker$"):
        _quorvel.parse_bytes(data)
    assert len(_quorvel.parse_all_bytes(data)) == 1


@pytest.mark.parametrize("name", ["pybufrkit/edition3_temp.bufr", "pybufrkit/edition3_then_edition4_short_section4.bufr"])
def test_edition3_is_refused(name):
    with pytest.raises(ValueError) as raised:
        _quorvel.parse_all_file(str(DATA / name))
    assert str(raised.value) == "unsupported BUFR edition 3; only edition 4 is implemented"


def test_edition4_messages_after_an_edition3_one():
    data = (DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr").read_bytes()
    # The file holds an edition-3 message at 0 and edition-4 ones at 522 and 616.
    assert [m.edition for m in (_quorvel.parse_bytes(data[522:616]), _quorvel.parse_bytes(data[616:]))] == [4, 4]


def test_padded_section3_is_read():
    # This producer pads section 3 to an even length with a zero octet after the descriptors.
    (message,) = _quorvel.parse_all_file(str(DATA / "pybufrkit/section3_padded_odd.bufr"))
    assert message.section3_length % 2 == 0 and (message.section3_length - 7) % 2 == 1


def test_truncated_file_reports_section0():
    data = (DATA / "pdbufr/synop_three_messages.bufr").read_bytes()
    with pytest.raises(ValueError, match="^section 0 at offset 586 is truncated$"):
        _quorvel.parse_all_bytes(data[:-1])

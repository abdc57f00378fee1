"""Framing and header fields of one message: parse_bytes and parse_file."""

import pytest

import _quorvel
from bufr_builder import MessageFields, build_message, minimal_message, pack_descriptor


def patched(message: bytes, offset: int, replacement: bytes) -> bytes:
    return message[:offset] + replacement + message[offset + len(replacement) :]


def with_length(message: bytes, total: int) -> bytes:
    return patched(message, 4, total.to_bytes(3, "big"))


def test_minimal_message_fields():
    m = _quorvel.parse_bytes(minimal_message())
    assert m.total_length == 45
    assert m.edition == 4
    assert m.section1_length == 22
    assert m.unexpanded_descriptors == []
    assert m.section4_data_length == 0
    assert m.section4_data_offset == 41
    assert m.section2_length == 0
    assert m.section3_length == 7
    assert m.section4_length == 4


def test_every_header_field_is_copied():
    fields = MessageFields(
        master_table=1, centre=0x1234, subcentre=0x0506, update_sequence=7,
        section2=b"abc", data_category=9, international_subcategory=10, local_subcategory=11,
        master_version=12, local_version=13, year=2023, month=12, day=31, hour=23,
        minute=59, second=58, subsets=0x0102, observed=True, compressed=True,
        descriptors=[301011, 1001], data=b"\x01\x02\x03",
    )
    m = _quorvel.parse_bytes(build_message(fields))
    got = {name: getattr(m, name) for name in (
        "master_table_number", "originating_centre", "originating_subcentre",
        "update_sequence_number", "local_section_present", "data_category",
        "international_data_subcategory", "local_data_subcategory",
        "master_tables_version_number", "local_tables_version_number", "typical_year",
        "typical_month", "typical_day", "typical_hour", "typical_minute", "typical_second",
        "section2_length", "number_of_subsets", "observed_data", "compressed_data",
        "unexpanded_descriptors", "section4_length", "section4_data_length")}
    assert got == {
        "master_table_number": 1, "originating_centre": 0x1234, "originating_subcentre": 0x0506,
        "update_sequence_number": 7, "local_section_present": True, "data_category": 9,
        "international_data_subcategory": 10, "local_data_subcategory": 11,
        "master_tables_version_number": 12, "local_tables_version_number": 13,
        "typical_year": 2023, "typical_month": 12, "typical_day": 31, "typical_hour": 23,
        "typical_minute": 59, "typical_second": 58, "section2_length": 7,
        "number_of_subsets": 0x0102, "observed_data": True, "compressed_data": True,
        "unexpanded_descriptors": [301011, 1001], "section4_length": 7,
        "section4_data_length": 3,
    }
    assert m.section4_data_offset == 8 + 22 + 7 + 11 + 4
    assert type(m.local_section_present) is bool


@pytest.mark.parametrize(
    "octets, code",
    [(b"\xc1\x0b", 301011), (b"\x00\x01", 1), (b"\x40\x00", 100000), (b"\xff\xff", 363255)],
)
def test_descriptor_unpacking(octets, code):
    message = build_message(descriptors=[0])
    # The one descriptor sits just before section 4 (4 octets) and "7777".
    message = patched(message, len(message) - 4 - 4 - 2, octets)
    assert _quorvel.parse_bytes(message).unexpanded_descriptors == [code]
    assert pack_descriptor(code) == octets or code == 363255


@pytest.mark.parametrize("flags, observed, compressed", [(0xC0, True, True), (0x40, False, True), (0x80, True, False), (0x3F, False, False)])
def test_section3_flags(flags, observed, compressed):
    message = patched(minimal_message(), 8 + 22 + 6, bytes([flags]))
    m = _quorvel.parse_bytes(message)
    assert (m.observed_data, m.compressed_data) == (observed, compressed)


def test_any_nonzero_section1_octet10_announces_section2():
    message = build_message(section2=b"xy", section2_flag=0x01)
    assert _quorvel.parse_bytes(message).section2_length == 6


def section3_of_length(length: int) -> bytes:
    """A minimal message whose section 3 declares `length` octets and really has them."""
    body3 = b"\x00\x00\x01\x80" + b"\x00" * max(0, length - 7)
    section3 = length.to_bytes(3, "big") + body3[: max(0, length - 3)]
    m = minimal_message()
    head, tail = m[: 8 + 22], m[8 + 22 + 7 :]
    out = head + section3 + tail
    return with_length(out, len(out))


def message_with_section4(length_field: int) -> bytes:
    m = minimal_message()
    return patched(m, 8 + 22 + 7, length_field.to_bytes(3, "big"))


def short_section1_message() -> bytes:
    """26 octets: section 1 declared 3 long, section 3 of 7, section 4 of 4."""
    body = b"\x00\x00\x03" + b"\x00\x00\x07\x00\x00\x00\x00" + b"\x00\x00\x04\x00" + b"7777"
    return b"BUFR" + (8 + len(body)).to_bytes(3, "big") + b"\x04" + body


MALFORMED = [
    ("empty", b"", "message is too short to be BUFR"),
    ("seven octets", b"BUFR\x00\x00\x07", "message is too short to be BUFR"),
    ("no marker", b"XUFR" + minimal_message()[4:], "missing BUFR marker"),
    ("garbage before", b"\x00" + minimal_message(), "missing BUFR marker"),
    ("edition 3 before length", patched(with_length(minimal_message(), 9999), 7, b"\x03"),
     "unsupported BUFR edition 3; only edition 4 is implemented"),
    ("one extra octet", minimal_message() + b"\x00", "declared length 45 does not match buffer length 46"),
    ("ten octets", b"BUFR\x00\x00\x0a\x04\x00\x00", "section 1 at offset 8 is truncated"),
    ("section 1 too long", patched(minimal_message(), 8, (40).to_bytes(3, "big")), "section 1 at offset 8 is truncated"),
    ("seventeen octets", with_length(b"BUFR\x00\x00\x11\x04\x00\x00\x03" + b"\x00" * 6, 17), "section 1 at offset 8 is truncated"),
    ("no room for the year", with_length(b"BUFR\x00\x00\x18\x04\x00\x00\x03" + b"\x00" * 13, 24), "section 0 at offset 23 is truncated"),
    ("section 2 past the end", patched(build_message(section2=b"ab"), 30, b"\x00\x00\x60"), "section 2 at offset 30 is truncated"),
    ("section 3 shorter than 7", section3_of_length(6), "section 3 at offset 30 is truncated"),
    ("section 3 odd area", patched(section3_of_length(8), 8 + 22 + 7, b"\x01"), "section 3 descriptor area has odd byte count"),
    ("section 4 past the end", message_with_section4(200), "section 4 at offset 37 is truncated"),
    ("section 5 short", with_length(minimal_message()[:-1], 44), "section 5 at offset 41 is truncated"),
    ("bad terminator", patched(minimal_message(), 41, b"7778"), "section 5 terminator is not 7777"),
    ("short section 1, short buffer", short_section1_message(), "section 1 at offset 8 is truncated"),
]


@pytest.mark.parametrize("data, text", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_message_errors(data, text):
    with pytest.raises(ValueError) as raised:
        _quorvel.parse_bytes(data)
    assert str(raised.value) == text
    assert type(raised.value) is ValueError


def test_zero_octet_padding_section3_to_even_length_is_accepted():
    # Producers that pad section 3 as edition 3 required leave one zero octet after the descriptors.
    padded = section3_of_length(10)  # one descriptor (000000) and a zero pad octet
    m = _quorvel.parse_bytes(padded)
    assert (m.section3_length, m.unexpanded_descriptors) == (10, [0])
    assert _quorvel.parse_bytes(section3_of_length(8)).unexpanded_descriptors == []


def test_section4_of_three_octets_gives_empty_data():
    # Section 4 declared 3 long: its data starts inside section 5 and is empty.
    m = minimal_message()
    message = m[: 8 + 22 + 7] + b"\x00\x00\x03" + b"7777"
    message = with_length(message, len(message))
    parsed = _quorvel.parse_bytes(message)
    assert parsed.section4_data_length == 0
    assert parsed.section4_data_offset == 8 + 22 + 7 + 4
    assert parsed.section4_length == 3


def test_trailing_octets_inside_declared_length_are_ignored():
    message = minimal_message() + b"junk"
    message = with_length(message, len(message))
    assert _quorvel.parse_bytes(message).total_length == 49


def test_repr():
    m = _quorvel.parse_bytes(build_message(descriptors=[301011, 1001], subsets=3))
    assert repr(m) == "BufrMessage(edition=4, length=49, subsets=3, descriptors=[301011, 1001])"
    assert repr(_quorvel.parse_bytes(minimal_message())).endswith("descriptors=[])")


def test_descriptor_list_is_new_on_every_read():
    m = _quorvel.parse_bytes(build_message(descriptors=[1001]))
    first = m.unexpanded_descriptors
    first.append(5)
    assert m.unexpanded_descriptors == [1001]
    assert m.unexpanded_descriptors is not m.unexpanded_descriptors


def test_attributes_are_read_only():
    m = _quorvel.parse_bytes(minimal_message())
    with pytest.raises(AttributeError):
        m.edition = 3
    with pytest.raises(AttributeError):
        del m.total_length


def test_message_outlives_its_source_bytes():
    data = bytearray(build_message(descriptors=[1001]))
    m = _quorvel.parse_bytes(bytes(data))
    del data
    assert m.unexpanded_descriptors == [1001]


def test_parse_file_reads_one_message(tmp_path):
    path = tmp_path / "one.bufr"
    path.write_bytes(build_message(descriptors=[1001]))
    assert _quorvel.parse_file(str(path)).unexpanded_descriptors == [1001]
    assert _quorvel.parse_file(path=str(path)).total_length == 47


def test_parse_file_refuses_two_messages(tmp_path):
    path = tmp_path / "two.bufr"
    path.write_bytes(minimal_message() * 2)
    with pytest.raises(ValueError, match=r"^declared length 45 does not match buffer length 90$"):
        _quorvel.parse_file(str(path))

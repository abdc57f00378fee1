"""Cutting buffers into messages: parse_all_bytes and parse_all_file."""

import pytest

import _quorvel
from bufr_builder import build_message, minimal_message

GOOD = build_message(descriptors=[1001])
OTHER = build_message(descriptors=[1002, 1003], subsets=2)


def descriptor_lists(messages):
    return [m.unexpanded_descriptors for m in messages]


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", []),
        (b"BUF", []),
        (b"no marker in here at all", []),
        (b"\x00" + GOOD, [[1001]]),
        (GOOD + b"\x00" * 10 + OTHER + b"\x00\x00", [[1001], [1002, 1003]]),
        (b"junk" + GOOD + b"BUF", [[1001]]),
    ],
    ids=["empty", "three octets", "junk only", "garbage before", "junk between and after", "partial marker after"],
)
def test_split_finds_messages(data, expected):
    assert descriptor_lists(_quorvel.parse_all_bytes(data)) == expected


@pytest.mark.parametrize(
    "data, text",
    [
        (b"xx" + b"BUFR\x00\x00\x09", "message is too short to be BUFR"),
        (b"BUFR\x00\x00\x00\x04" + b"\x00" * 40, "message is too short to be BUFR"),
        (b"\x00" * 5 + GOOD[:4] + (len(GOOD) + 1).to_bytes(3, "big") + GOOD[7:], "section 0 at offset 5 is truncated"),
        (GOOD + GOOD[:-4] + b"7778", "section 5 terminator is not 7777"),
        (GOOD + b"BUFR\x00\x00\x03\x04", "message is too short to be BUFR"),
    ],
    ids=["marker with 7 octets", "declared length 0", "length past the end", "bad second message", "declared length 3"],
)
def test_split_and_parse_failures(data, text):
    with pytest.raises(ValueError) as raised:
        _quorvel.parse_all_bytes(data)
    assert str(raised.value) == text


def test_short_declared_length_resumes_inside_the_frame():
    # A frame declaring 4 octets; the scan resumes inside its length field and
    # then finds the next marker. The 4-octet slice is refused by the parser.
    frame = b"BUFR\x00\x00\x04\x04"
    with pytest.raises(ValueError, match="^message is too short to be BUFR$"):
        _quorvel.parse_all_bytes(frame + GOOD)


def test_parse_all_file_returns_every_message(tmp_path):
    path = tmp_path / "two.bufr"
    path.write_bytes(GOOD + OTHER)
    assert descriptor_lists(_quorvel.parse_all_file(str(path))) == [[1001], [1002, 1003]]
    assert len(_quorvel.parse_all_file(path=str(path))) == 2


def test_parse_all_file_of_empty_file(tmp_path):
    path = tmp_path / "empty.bufr"
    path.write_bytes(b"")
    assert _quorvel.parse_all_file(str(path)) == []
    assert _quorvel.parse_all_bytes(minimal_message())[0].total_length == 45

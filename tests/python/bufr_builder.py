"""Builds synthetic BUFR edition-4 messages for tests, bit by bit."""

from __future__ import annotations

from dataclasses import dataclass, field


class BitWriter:
    """Packs unsigned fields most significant bit first."""

    def __init__(self) -> None:
        self.bits: list[int] = []

    def put(self, value: int, width: int) -> "BitWriter":
        if width and not 0 <= value < (1 << width):
            raise ValueError(f"{value} does not fit {width} bits")
        self.bits.extend((value >> (width - 1 - i)) & 1 for i in range(width))
        return self

    def put_text(self, text: bytes, width_bits: int) -> "BitWriter":
        padded = text.ljust(width_bits // 8, b" ")
        for octet in padded[: width_bits // 8]:
            self.put(octet, 8)
        return self

    def to_bytes(self) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(
            int("".join(map(str, bits[i : i + 8])), 2) for i in range(0, len(bits), 8)
        )


def pack_descriptor(code: int) -> bytes:
    f, rest = divmod(code, 100000)
    x, y = divmod(rest, 1000)
    return ((f << 14) | (x << 8) | y).to_bytes(2, "big")


@dataclass
class MessageFields:
    """Fields of a synthetic message; defaults give a minimal valid message."""

    master_table: int = 0
    centre: int = 98
    subcentre: int = 0
    update_sequence: int = 0
    section2: bytes | None = None
    data_category: int = 0
    international_subcategory: int = 0
    local_subcategory: int = 0
    master_version: int = 36
    local_version: int = 0
    year: int = 2024
    month: int = 1
    day: int = 2
    hour: int = 3
    minute: int = 4
    second: int = 5
    subsets: int = 1
    observed: bool = True
    compressed: bool = False
    descriptors: list[int] = field(default_factory=list)
    data: bytes = b""
    section2_flag: int | None = None


def section(body: bytes) -> bytes:
    return (len(body) + 3).to_bytes(3, "big") + body


def build_message(fields: MessageFields | None = None, **overrides) -> bytes:
    fields = fields or MessageFields()
    for name, value in overrides.items():
        setattr(fields, name, value)
    flag = fields.section2_flag if fields.section2_flag is not None else (0x80 if fields.section2 is not None else 0)
    section1 = section(
        bytes([fields.master_table])
        + fields.centre.to_bytes(2, "big")
        + fields.subcentre.to_bytes(2, "big")
        + bytes([fields.update_sequence, flag, fields.data_category])
        + bytes([fields.international_subcategory, fields.local_subcategory])
        + bytes([fields.master_version, fields.local_version])
        + fields.year.to_bytes(2, "big")
        + bytes([fields.month, fields.day, fields.hour, fields.minute, fields.second])
    )
    section2 = section(b"\x00" + fields.section2) if fields.section2 is not None else b""
    flags = (0x80 if fields.observed else 0) | (0x40 if fields.compressed else 0)
    section3 = section(
        b"\x00"
        + fields.subsets.to_bytes(2, "big")
        + bytes([flags])
        + b"".join(pack_descriptor(d) for d in fields.descriptors)
    )
    section4 = section(b"\x00" + fields.data)
    body = section1 + section2 + section3 + section4 + b"7777"
    total = 8 + len(body)
    return b"BUFR" + total.to_bytes(3, "big") + b"\x04" + body


def minimal_message() -> bytes:
    """45 octets: no section 2, no descriptors, empty section 4."""
    return build_message()

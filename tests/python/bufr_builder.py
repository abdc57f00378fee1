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

    def put_octets(self, octets: bytes) -> "BitWriter":
        for octet in octets:
            self.put(octet, 8)
        return self

    def to_bytes(self) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(
            int("".join(map(str, bits[i : i + 8])), 2) for i in range(0, len(bits), 8)
        )


def put_compressed_numbers(writer: BitWriter, raws: list[int | None], width: int, missing_allowed: bool) -> int:
    """One compressed numeric column: the base R0 in `width` bits, the 6-bit increment
    width NBINC, then one increment per subset. `raws` holds each subset's unscaled
    integer, None for missing (only where `missing_allowed`). Returns R0, which a
    missing subset of the column reports as its raw integer."""
    all_ones = (1 << width) - 1
    present = [r for r in raws if r is not None]
    if not present:
        writer.put(all_ones, width).put(0, 6)
        return all_ones
    base = min(present)
    spread = max(present) - base
    if spread == 0 and len(present) == len(raws):
        writer.put(base, width).put(0, 6)
        return base
    # Where values may be missing, the all-ones increment means missing: leave it unused.
    nbinc = (spread + 1 if missing_allowed else spread).bit_length()
    if nbinc > 63:
        raise ValueError(f"increments of {nbinc} bits do not fit NBINC")
    writer.put(base, width).put(nbinc, 6)
    for r in raws:
        writer.put((1 << nbinc) - 1 if r is None else r - base, nbinc)
    return base


def put_compressed_texts(writer: BitWriter, fields: list[bytes], width: int) -> None:
    """One compressed text column: every field is width // 8 octets. Equal fields are
    written once as R0 with NBINC 0; otherwise R0 is blank and NBINC is the field length."""
    octets = width // 8
    if any(len(f) != octets for f in fields):
        raise ValueError(f"text fields must be {octets} octets")
    if octets > 63:
        raise ValueError(f"text fields of {octets} octets do not fit NBINC")
    if len(set(fields)) <= 1:
        writer.put_octets(fields[0] if fields else b" " * octets).put(0, 6)
        return
    writer.put_octets(b" " * octets).put(octets, 6)
    for f in fields:
        writer.put_octets(f)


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
    section3_tail: bytes = b""  # octets after the descriptors (padding, or a stray octet)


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
        + fields.section3_tail
    )
    section4 = section(b"\x00" + fields.data)
    body = section1 + section2 + section3 + section4 + b"7777"
    total = 8 + len(body)
    return b"BUFR" + total.to_bytes(3, "big") + b"\x04" + body


def minimal_message() -> bytes:
    """45 octets: no section 2, no descriptors, empty section 4."""
    return build_message()

#include "bitstream/bit_reader.hpp"

#include <algorithm>

namespace quorvel {

BufrError BitReader::short_of(std::uint16_t width) const { return not_enough_bits(pos, width, bits_available()); }

// Reads `width` (at most 64) bits known to be available. Works an octet at a time:
// the first partial octet, whole octets, then the high bits of the last one.
std::uint64_t BitReader::take_bits(unsigned width) {
    std::uint64_t value = 0;
    while (width > 0) {
        const unsigned offset = pos % 8;
        const unsigned room = 8 - offset;
        const unsigned take = width < room ? width : room;
        const unsigned octet = data[pos / 8];
        const unsigned bits = (octet >> (room - take)) & ((1u << take) - 1);
        value = (value << take) | bits;
        pos += take;
        width -= take;
    }
    return value;
}

// Every read the fast path cannot take: width 0, too wide, near the end of the data.
Result<std::uint64_t> BitReader::read_u64_checked(std::uint16_t width) {
    if (width == 0) return std::uint64_t{0};
    if (width > 64)
        return read_too_wide(width);
    if (pos + width > bits_available()) return short_of(width);
    return take_bits(width);
}

Status BitReader::read_bytes(std::uint16_t width, std::vector<std::uint8_t>& octets) {
    octets.clear();
    if (width == 0) return {};
    const std::size_t whole = width / 8u;
    const std::size_t available = (bits_available() - pos) / 8;
    if (whole > available) {
        // The whole octets there are count as read, as if taken one at a time.
        pos += available * 8;
        return short_of(8);
    }
    octets.resize(whole);
    const std::uint8_t* from = data.data() + pos / 8;
    const unsigned shift = pos % 8;
    if (shift == 0) {
        std::copy(from, from + whole, octets.begin());
    } else {
        // Octet i straddles from[i] and from[i + 1], which the data holds.
        for (std::size_t i = 0; i < whole; ++i)
            octets[i] = static_cast<std::uint8_t>((from[i] << shift) | (from[i + 1] >> (8 - shift)));
    }
    pos += whole * 8;
    const unsigned remaining = width % 8u;
    if (remaining > 0) {
        QV_ASSIGN(const std::uint64_t tail, read_u64(static_cast<std::uint16_t>(remaining)));
        octets.push_back(static_cast<std::uint8_t>(tail << (8 - remaining)));
    }
    return {};
}

}  // namespace quorvel

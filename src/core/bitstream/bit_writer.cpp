/*
 * Writes MSB-first bit fields for BitWriter, either copying whole octets or shifting them through
 * the pending bits, and pads the final octet with zeros.
 */
#include "bitstream/bit_writer.hpp"

namespace quorvel {

void BitWriter::write_octets(std::span<const std::uint8_t> octets, std::size_t width) {
    const std::size_t whole = width / 8;
    // With no pending bits the output is octet-aligned, so octets can be appended directly.
    if (pending_ == 0) {
        octets_.insert(octets_.end(), octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(whole));
    } else {
        for (std::size_t i = 0; i < whole; ++i) write_up_to_32(octets[i], 8);
    }
    const unsigned rest = static_cast<unsigned>(width % 8);
    // The leftover bits are the high bits of the next octet; for example, rest 3 keeps
    // octets[whole] >> 5.
    if (rest != 0) write_up_to_32(static_cast<std::uint64_t>(octets[whole]) >> (8 - rest), rest);
}

std::vector<std::uint8_t> BitWriter::finish() && {
    if (pending_ != 0) write_up_to_32(0, 8 - pending_);
    return std::move(octets_);
}

}  // namespace quorvel

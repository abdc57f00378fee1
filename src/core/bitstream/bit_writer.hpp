// Most-significant-bit-first writer: the mirror of BitReader, for section 4
// (and any other field that is not octet-aligned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

class BitWriter {
public:
    // Appends the low `width` bits of `value` (width at most 64), leftmost first.
    void write(std::uint64_t value, unsigned width) {
        if (width > 32) {
            write_up_to_32(value >> 32, width - 32);
            width = 32;
        }
        write_up_to_32(value, width);
    }

    // Appends `width` bits taken from `octets` left-aligned (the mirror of
    // BitReader::read_bytes): whole octets, then the high bits of the next one.
    void write_octets(std::span<const std::uint8_t> octets, std::size_t width);

    std::size_t bits_written() const { return octets_.size() * 8 + pending_; }

    // The bits written, the last octet filled with zero bits.
    std::vector<std::uint8_t> finish() &&;

private:
    void write_up_to_32(std::uint64_t value, unsigned width) {
        if (width == 0) return;
        value &= (std::uint64_t{1} << width) - 1;
        pending_bits_ = (pending_bits_ << width) | value;
        pending_ += width;
        while (pending_ >= 8) {
            pending_ -= 8;
            octets_.push_back(static_cast<std::uint8_t>(pending_bits_ >> pending_));
        }
        pending_bits_ &= (std::uint64_t{1} << pending_) - 1;
    }

    std::vector<std::uint8_t> octets_;
    std::uint64_t pending_bits_ = 0;  // the last `pending_` bits, not yet a whole octet
    unsigned pending_ = 0;
};

}  // namespace quorvel

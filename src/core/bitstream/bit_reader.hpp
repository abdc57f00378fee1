// Most-significant-bit-first reader over the data of section 4.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include "error/bufr_error.hpp"

namespace quorvel {

// Eight octets as a most-significant-first number: one load and one byte swap
// where the compiler offers the swap.
inline std::uint64_t big_endian_u64(const std::uint8_t* p) {
#if defined(__GNUC__) || defined(__clang__)
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    if constexpr (std::endian::native == std::endian::little || std::endian::native == std::endian::big) return word;
#endif
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

struct BitReader {
    std::span<const std::uint8_t> data;  // not owned
    std::size_t len = 0;                 // octets in data
    std::size_t pos = 0;                 // bits consumed so far

    explicit BitReader(std::span<const std::uint8_t> bytes) : data(bytes), len(bytes.size()) {}

    std::size_t bits_available() const { return len * 8; }

    // The next `width` bits, right-aligned. A failed read leaves pos unchanged.
    Result<std::uint64_t> read_u64(std::uint16_t width) {
        // Fast path: the bits lie within eight whole octets that the data holds.
        const std::size_t octet = pos / 8;
        const unsigned skip = pos % 8;
        if (width != 0 && skip + width <= 64 && octet + 8 <= len) {
            const std::uint64_t word = big_endian_u64(data.data() + octet);
            pos += width;
            return (word << skip) >> (64 - width);
        }
        return read_u64_checked(width);
    }

    // The next `width` bits, left-aligned in ceil(width / 8) octets, into `octets`
    // (a caller's buffer, reused from read to read). Whole octets read before a
    // failure stay consumed.
    Status read_bytes(std::uint16_t width, std::vector<std::uint8_t>& octets);

private:
    Result<std::uint64_t> read_u64_checked(std::uint16_t width);
    // A read of `width` bits that the data cannot hold from here.
    BufrError short_of(std::uint16_t width) const;
    std::uint64_t take_bits(unsigned width);
};

}  // namespace quorvel

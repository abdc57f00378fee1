// The bounds that keep every call finite in time and memory, whatever the input.
// Each is documented with its error text in the README's table of limits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Nested sequences and replication groups may go this deep below the top list,
// in expansion and in decoding alike.
inline constexpr int max_nesting_depth = 64;

// Values one decode call may produce.
inline constexpr std::size_t max_decoded_values = std::size_t{1} << 24;

// Descriptor steps one decode call may walk. A replicated group that reads no
// bits could otherwise repeat without end; real messages take fewer steps than
// section 4 has bits, so the bound grows with the size of section 4.
inline constexpr std::uint64_t base_decode_steps = std::uint64_t{1} << 20;
inline constexpr std::uint64_t decode_steps_per_bit = 8;

constexpr std::uint64_t max_decode_steps(std::size_t section4_octets) {
    return base_decode_steps + decode_steps_per_bit * 8 * static_cast<std::uint64_t>(section4_octets);
}

// Codes one expansion may produce; nested replications multiply.
inline constexpr std::size_t max_expanded_codes = std::size_t{1} << 24;

// Alias files followed from one WMO version path; real trees chain at most a few.
inline constexpr int max_alias_hops = 32;

}  // namespace quorvel

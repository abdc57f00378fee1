// Packed descriptor codes: F x 100000 + X x 1000 + Y.
#pragma once

#include <cstdint>
#include <string>

#include "error/bufr_error.hpp"

namespace quorvel {

// The three parts of a packed code. F and Y are held in 8 bits, so their
// low 8 bits are kept; X is always 0 to 99.
struct Descriptor {
    std::uint8_t f = 0;
    std::uint8_t x = 0;
    std::uint8_t y = 0;

    std::uint32_t fxy() const { return std::uint32_t{f} * 100000u + std::uint32_t{x} * 1000u + y; }
};

inline Descriptor split_code(std::uint32_t code) {
    return {static_cast<std::uint8_t>(code / 100000u),
            static_cast<std::uint8_t>((code % 100000u) / 1000u),
            static_cast<std::uint8_t>(code % 1000u)};
}

// F = 0: a Table B element.
inline bool is_element_code(std::uint32_t code) { return code < 100000u; }

// Class 31 holds replication factors and data-present indicators: never missing,
// never preceded by an associated field.
inline bool is_class31(std::uint32_t code) {
    const std::uint32_t rest = code % 100000u;
    return rest >= 31000u && rest <= 31999u;
}

// Marker written before elements that carry an associated field, and the
// descriptor of a decoded associated field.
inline constexpr std::uint32_t associated_field_marker = 999999;

}  // namespace quorvel

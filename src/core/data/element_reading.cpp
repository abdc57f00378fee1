/*
 * Works out the width, scale and reference an element is read with once operators have acted, and
 * holds helpers along the value path: powers of ten for scaling, IA5 text decoding, and the
 * sign-and-magnitude form of 2 03 YYY new references, which are stored in state.changed_references
 * so that changed_numeric_parameters picks them up for later elements.
 */
#include "data/element_reading.hpp"

#include <algorithm>

namespace quorvel {

namespace {

// Signed arithmetic that wraps instead of overflowing.
std::int64_t wrapping_multiply(std::int64_t a, std::int64_t b) {
    // Multiplying as unsigned gives the product modulo 2^64 with no signed overflow.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Code and flag tables keep their Table B width, scale and reference: the WMO
// regulations exempt them from 2 01 YYY, 2 02 YYY and 2 07 YYY.
bool is_code_or_flag_table(const ElementDefinition& e) { return e.is_code_table() || e.is_flag_table(); }

}  // namespace

NumericParameters changed_numeric_parameters(const ElementDefinition& e, const ValueCodingState& state, ReadMode mode) {
    NumericParameters p;
    if (mode == ReadMode::difference) {
        // 2 25 255: width + 1 bits around a reference of -(2^width), wrapping like all reference arithmetic.
        const std::uint16_t w = e.width;
        // Widths of 64 or more give power 0; e.g. w 7 gives power 128, reference -128 times the
        // multiplier, width 8.
        const std::uint64_t power = w >= 64 ? 0 : std::uint64_t{1} << w;
        p.reference = wrapping_multiply(static_cast<std::int64_t>(0 - power), state.reference_multiplier);
        // 65535 stays as it is so that w + 1 cannot wrap to 0.
        const std::uint16_t width = w == 65535 ? w : static_cast<std::uint16_t>(w + 1);
        const std::int32_t changed = width + state.width_change;
        // An override replaces the changed width; a negative sum clamps to 0.
        p.width = state.width_override ? *state.width_override : static_cast<std::uint16_t>(changed < 0 ? 0 : changed);
    } else if (is_code_or_flag_table(e)) {
        p.reference = e.reference;
        p.width = state.width_override ? *state.width_override : e.width;
        p.scale = e.scale;
        // Returns early so the scale change below is not applied.
        return p;
    } else {
        std::int64_t base = e.reference;
        // The empty check skips a hash lookup while no 2 03 YYY is in force.
        if (!state.changed_references.empty()) {
            const auto changed = state.changed_references.find(e.code);
            if (changed != state.changed_references.end()) base = changed->second;
        }
        p.reference = wrapping_multiply(base, state.reference_multiplier);
        const std::int32_t changed = e.width + state.width_change;
        p.width = state.width_override ? *state.width_override : static_cast<std::uint16_t>(changed < 0 ? 0 : changed);
    }
    // Added as unsigned so the sum wraps instead of overflowing.
    p.scale = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.scale) + static_cast<std::uint32_t>(state.scale_change));
    return p;
}

std::uint16_t text_width(const ElementDefinition& element, const ValueCodingState& state) {
    return state.text_width ? *state.text_width : element.width;
}

double power_of_ten(std::int32_t scale) {
    // 10^0 to 10^22 are doubles exactly, and squaring gives them exactly: a table gives the same.
    static constexpr double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (scale >= 0 && scale <= 22) return exact[scale];
    if (scale < 0 && scale >= -22) return 1.0 / exact[-scale];
    // Negated through int64 so that INT32_MIN does not overflow.
    std::uint64_t exponent = scale < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(scale))
                                       : static_cast<std::uint64_t>(scale);
    double base = 10.0;
    double result = 1.0;
    // Squaring: e.g. 25 = 16 + 8 + 1 multiplies in 10, 10^8 and 10^16.
    while (exponent != 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return scale < 0 ? 1.0 / result : result;
}

bool decode_ia5_text(std::span<const std::uint8_t> octets, std::string& text) {
    // All-0xFF octets mean a missing value: false is returned and text is left untouched.
    if (std::all_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b == 0xFF; })) return false;
    // Copied whole and then mended in place: loops the compiler vectorises.
    text.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    // Fields are padded with spaces, and by some producers with NULs: both are fill.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0' || (text.back() >= '\t' && text.back() <= '\r')))
        text.pop_back();
    return true;
}

std::int64_t signed_reference(std::uint64_t raw, std::uint16_t width) {
    // The top bit of the width is the sign and the rest the magnitude: width 8, raw 0x85 gives -5.
    const std::uint64_t sign = std::uint64_t{1} << (width - 1);
    const auto magnitude = static_cast<std::int64_t>(raw & (sign - 1));
    return (raw & sign) != 0 ? -magnitude : magnitude;
}

std::optional<std::uint64_t> signed_reference_raw(std::int64_t value, std::uint16_t width) {
    if (width == 0 || width > 64) return std::nullopt;
    const std::uint64_t sign = std::uint64_t{1} << (width - 1);
    const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The magnitude must fit in width - 1 bits, so width 8 accepts -127 to 127.
    if (magnitude >= sign) return std::nullopt;
    return value < 0 ? (sign | magnitude) : magnitude;
}

Status read_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader, ValueCodingState& state) {
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(width));
    state.changed_references[element] = signed_reference(raw, width);
    return {};
}

Status read_compressed_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader,
                                     ValueCodingState& state) {
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(width));
    // In compressed data the reference is followed by an increment width; a nonzero one would let
    // the reference differ between subsets, which is refused.
    QV_ASSIGN(const std::uint64_t nbinc, reader.read_u64(nbinc_width));
    if (nbinc != 0)
        return varying_new_reference(element, nbinc);
    state.changed_references[element] = signed_reference(raw, width);
    return {};
}

}  // namespace quorvel

// How one value is read: effective widths, scales and references, missing
// values, text fields, associated fields; uncompressed and compressed side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bitstream/bit_reader.hpp"
#include "data/decoded_value.hpp"

namespace quorvel {

// A value marked by 2 25 255 is a difference: its reference is -(2^w) and its
// width w + 1, w being the Table B width.
enum class ReadMode { value, difference };

// One call's limits: values produced and descriptor steps walked. A replicated
// group that reads no bits, or compressed columns of many subsets, could
// otherwise grow without end. Real messages take fewer steps than section 4
// has bits, so steps are bounded by the size of section 4.
struct DecodeBudget {
    static constexpr std::size_t max_values = std::size_t{1} << 24;
    static constexpr std::uint64_t base_steps = std::uint64_t{1} << 20;
    static constexpr std::uint64_t steps_per_bit = 8;

    explicit DecodeBudget(std::size_t section4_octets)
        : max_steps(base_steps + steps_per_bit * 8 * static_cast<std::uint64_t>(section4_octets)) {}

    std::uint64_t max_steps;
    std::uint64_t steps = 0;

    Status take_step() {
        if (++steps > max_steps) [[unlikely]] return too_many_steps();
        return {};
    }
    static Status make_room(DecodedValues& values, std::size_t more) {
        if (more > max_values || values.produced() > max_values - more) [[unlikely]] return too_many_values();
        values.count_produced(more);
        return {};
    }

private:
    BufrError too_many_steps() const;
    static BufrError too_many_values();
};

// Text elements have the unit "CCITT IA5", exactly.
inline bool is_text_element(const ElementDefinition& element) {
    const std::string& unit = element.unit;
    return unit.size() == 9 && unit[0] == 'C' && unit == "CCITT IA5";
}

struct NumericParameters {
    std::uint16_t width = 0;
    std::int32_t scale = 0;
    std::int64_t reference = 0;
};

// The width, scale and reference a numeric element is read with now.
NumericParameters numeric_parameters(const ElementDefinition& element, const ValueCodingState& state, ReadMode mode);

// The width in bits a text element is read with now.
std::uint16_t text_width(const ElementDefinition& element, const ValueCodingState& state);

// 10^scale by squaring on doubles; 1 / 10^|scale| for a negative scale.
double power_of_ten(std::int32_t scale);

// (reference + raw) / p, the sum exact before the conversion to double.
double scaled_value(std::int64_t reference, std::uint64_t raw, double p);

// All-ones marks a missing value, except in class 31 and at 64 bits or more.
bool is_missing_value(std::uint64_t raw, std::uint16_t width, bool missing_allowed);

// A character field as text; nothing when every octet is 0xFF.
std::optional<std::string> decode_ia5_text(std::span<const std::uint8_t> octets);

// --- uncompressed: one value appended per call ---------------------------------

// Appends one record; gives the numeric value when the element is numeric and present.
Result<std::optional<double>> read_element(const ElementDefinition& element, ReadMode mode, const TableSet& tables,
                                           BitReader& reader, ValueCodingState& state, DecodedValues& values);

Status read_associated_field(BitReader& reader, std::uint8_t width, DecodedValues& values);

// 2 05 YYY: YYY characters, numbered with the text elements.
Status read_signify_character(std::uint32_t code, std::uint16_t characters, BitReader& reader,
                              ValueCodingState& state, DecodedValues& values);

// 2 03 YYY: a new reference value of `width` bits, leftmost bit the sign.
Status read_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader, ValueCodingState& state);

// --- compressed: one column of n values appended per call ----------------------

Status read_compressed_element_column(const ElementDefinition& element, ReadMode mode, const TableSet& tables,
                                      ValueCodingState& state, std::size_t n, BitReader& reader,
                                      DecodedValues& values);

Status read_compressed_numeric_column(std::uint32_t code, const std::string* name, std::uint16_t width,
                                      std::int64_t reference, std::int32_t scale, bool missing_allowed,
                                      std::size_t n, BitReader& reader, DecodedValues& values);

Status read_compressed_text_column(std::uint32_t code, const std::string* name, std::uint16_t width,
                                   ValueCodingState& state, std::size_t n, BitReader& reader,
                                   DecodedValues& values);

Status read_compressed_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader,
                                     ValueCodingState& state);

}  // namespace quorvel

// How one value is read: effective widths, scales and references, missing
// values, text fields, associated fields; uncompressed and compressed side by side.
// The readers compute a ReadValue and hand it to a sink (see value_sink.hpp).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bitstream/bit_reader.hpp"
#include "data/coding_state.hpp"
#include "data/value_sink.hpp"
#include "descriptor/descriptor.hpp"
#include "limits.hpp"

namespace quorvel {

// A value marked by 2 25 255 is a difference: its reference is -(2^w) and its
// width w + 1, w being the Table B width.
enum class ReadMode { value, difference };

// One call's limits (limits.hpp): values produced and descriptor steps walked.
struct DecodeBudget {
    explicit DecodeBudget(std::size_t section4_octets) : max_steps(max_decode_steps(section4_octets)) {}

    std::uint64_t max_steps;
    std::uint64_t steps = 0;
    std::size_t values = 0;

    Status take_step() { return take_steps(1); }
    Status take_steps(std::uint64_t more) {
        steps += more;
        if (steps > max_steps) [[unlikely]] return steps_limit_exceeded(max_steps);
        return {};
    }
    // Called before `more` values are produced.
    Status take_values(std::size_t more) {
        if (more > max_decoded_values || values > max_decoded_values - more) [[unlikely]]
            return values_limit_exceeded(max_decoded_values);
        values += more;
        return {};
    }
};

// Text elements have the unit "CCITT IA5", exactly.
inline bool is_text_element(const ElementDefinition& element) { return element.is_text(); }

struct NumericParameters {
    std::uint16_t width = 0;
    std::int32_t scale = 0;
    std::int64_t reference = 0;
};

// The width, scale and reference a numeric element is read with while an
// operator changes them (2 01, 2 02, 2 03, 2 06, 2 07) or in a difference.
NumericParameters changed_numeric_parameters(const ElementDefinition& element, const ValueCodingState& state,
                                             ReadMode mode);

// The width, scale and reference a numeric element is read with now. With no
// operator in force it is its Table B entry's; inline, since every value asks.
inline NumericParameters numeric_parameters(const ElementDefinition& element, const ValueCodingState& state,
                                            ReadMode mode) {
    if (mode == ReadMode::value && state.width_change == 0 && state.scale_change == 0 &&
        state.reference_multiplier == 1 && !state.width_override && state.changed_references.empty())
        return {element.width, element.scale, element.reference};
    return changed_numeric_parameters(element, state, mode);
}

// The width in bits a text element is read with now.
std::uint16_t text_width(const ElementDefinition& element, const ValueCodingState& state);

// 10^scale by squaring on doubles; 1 / 10^|scale| for a negative scale.
double power_of_ten(std::int32_t scale);

// (reference + raw) / p, the sum exact before the conversion to double.
// Inline: it runs once per value.
inline double scaled_value(std::int64_t reference, std::uint64_t raw, double p) {
    // reference + raw lies in [-2^63, 2^64 + 2^63): it is formed exactly and rounded to a
    // double once, without a wider integer type. `low` is the sum modulo 2^64.
    const std::uint64_t low = static_cast<std::uint64_t>(reference) + raw;
    double sum = 0.0;
    if (reference < 0 && raw < std::uint64_t{0} - static_cast<std::uint64_t>(reference)) {
        sum = static_cast<double>(static_cast<std::int64_t>(low));  // negative: below 2^63 in size
    } else if (reference >= 0 && low < raw) {
        // 2^64 + low, low < 2^63: 2^64 plus low's bits above the last 12 is a double
        // exactly (doubles from 2^64 on are 2^12 apart), so one addition rounds the exact sum.
        sum = (0x1p64 + static_cast<double>(low & ~std::uint64_t{0xFFF})) + static_cast<double>(low & 0xFFF);
    } else {
        sum = static_cast<double>(low);
    }
    return sum / p;
}

// All-ones marks a missing value, except in class 31 and at 64 bits or more.
inline bool is_missing_value(std::uint64_t raw, std::uint16_t width, bool missing_allowed) {
    return missing_allowed && width < 64 && raw == (std::uint64_t{1} << width) - 1;
}

// The all-ones value of `width` bits (at most 64).
inline std::uint64_t all_ones(std::uint16_t width) {
    return width >= 64 ? UINT64_MAX : (std::uint64_t{1} << width) - 1;
}

// The largest raw value a field of `width` bits holds as data: all ones but where
// all ones means missing.
inline std::uint64_t largest_raw(std::uint16_t width, bool missing_allowed) {
    return is_missing_value(all_ones(width), width, missing_allowed) ? all_ones(width) - 1 : all_ones(width);
}

// value = (reference + raw) / 10^scale, so reference + raw is value x 10^scale
// rounded: a whole number, from which the reference is taken off. rint, not
// nearbyint: the same rounding, without saving and restoring the floating-point
// state for every value written. It rises with `value`.
inline double reference_plus_raw(double value, double factor) { return std::rint(value * factor); }

// The inverse of scaled_value for a writer: the raw value whose scaled value is
// nearest `value`, with `fits` false (and 0 given) when that lies outside 0 ..
// `largest` (or `value` is not a number). Without a branch: a column's values are
// packed by the thousand in one loop, and a failure is rare.
// `factor` is power_of_ten(scale), found once for a field rather than for every value.
inline std::uint64_t raw_of_scaled_or_zero(double value, std::int64_t reference, double factor, std::uint64_t largest,
                                           bool& fits) {
    const double whole = reference_plus_raw(value, factor);
    const bool whole_fits = whole >= -0x1p63 && whole < 0x1p63;  // false for NaN, and beyond 64 bits
    const auto sum = static_cast<std::int64_t>(whole_fits ? whole : 0.0);
    const std::uint64_t raw = static_cast<std::uint64_t>(sum) - static_cast<std::uint64_t>(reference);
    fits = whole_fits & (sum >= reference) & (raw <= largest);
    return fits ? raw : 0;
}

// raw_of_scaled_or_zero as an optional. Inline: out of line, its optional came back
// through memory a byte and a word at a time, and the stall cost as much as the rest
// of writing a number.
inline std::optional<std::uint64_t> raw_of_scaled(double value, std::int64_t reference, double factor,
                                                  std::uint64_t largest) {
    bool fits = false;
    const std::uint64_t raw = raw_of_scaled_or_zero(value, reference, factor, largest, fits);
    return fits ? std::optional<std::uint64_t>(raw) : std::nullopt;
}

// 2 03 YYY reference values: a sign bit, then the magnitude.
std::int64_t signed_reference(std::uint64_t raw, std::uint16_t width);
// The field of `width` bits that holds `value`; none when it does not fit.
std::optional<std::uint64_t> signed_reference_raw(std::int64_t value, std::uint16_t width);


// A character field as text, into `text`; false (a missing text) when every octet is 0xFF.
bool decode_ia5_text(std::span<const std::uint8_t> octets, std::string& text);

// 2 03 YYY: a new reference value of `width` bits, leftmost bit the sign.
Status read_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader, ValueCodingState& state);
Status read_compressed_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader,
                                     ValueCodingState& state);

// --- the values the readers fill in --------------------------------------------

inline ReadValue element_value(const ElementDefinition& element) {
    ReadValue v;
    v.descriptor = element.code;
    v.kind = ValueKind::element;
    v.element = &element;
    v.name = &element.name;
    return v;
}

// A text value of a Table B element (element given) or of 2 05 YYY (none).
inline ReadValue text_value(std::uint32_t code, const ElementDefinition* element, std::uint16_t width_bits) {
    ReadValue v;
    v.descriptor = code;
    v.kind = element != nullptr ? ValueKind::text : ValueKind::signify_character;
    v.element = element;
    v.name = element != nullptr ? &element->name : &signify_character_name();
    v.text_octets = static_cast<std::uint16_t>(width_bits / 8);
    return v;
}

inline ReadValue associated_value() {
    ReadValue v;
    v.descriptor = associated_field_marker;
    v.kind = ValueKind::associated;
    v.name = &associated_field_name();
    return v;
}

// Markers carry a zero so that a marker never reads as missing.
inline ReadValue marker_value(std::uint32_t code) {
    ReadValue v;
    v.descriptor = code;
    v.kind = ValueKind::marker;
    v.name = &operator_name();
    v.raw = 0;
    v.value = 0.0;
    return v;
}

// The octets of character fields, read into buffers each thread reuses: a
// message holds many texts, and each would otherwise allocate twice.
struct TextBuffers {
    std::vector<std::uint8_t> octets;
    std::string text;
};
inline TextBuffers& text_buffers() {
    thread_local TextBuffers buffers;
    return buffers;
}

// The handle of a character field's text in the sink; no_text when it is missing.
template <class Sink>
std::uint32_t store_ia5_text(Sink& sink, std::span<const std::uint8_t> octets) {
    std::string& text = text_buffers().text;
    return decode_ia5_text(octets, text) ? sink.store_text(text) : no_text;
}

// Reads a character field of `width` bits and stores its text in the sink.
template <class Sink>
Result<std::uint32_t> read_ia5_text(std::uint16_t width, BitReader& reader, Sink& sink) {
    std::vector<std::uint8_t>& octets = text_buffers().octets;
    QV_TRY(reader.read_bytes(width, octets));
    return store_ia5_text(sink, octets);
}

// --- uncompressed: one value per call ------------------------------------------

// Whether the sink keeps the values of `element`. A sink may say it does not
// (one that keeps chosen elements only); then their values are read but not
// made. A sink that cannot tell keeps them all.
template <class Sink>
bool sink_keeps(Sink& sink, const ElementDefinition& element) {
    if constexpr (requires { sink.keeps(element); })
        return sink.keeps(element);
    else
        return true;
}

// Reads one element; gives the numeric value when the element is numeric and present.
template <class Sink>
Result<std::optional<double>> read_element(const ElementDefinition& element, ReadMode mode, BitReader& reader,
                                           ValueCodingState& state, DecodeBudget& budget, Sink& sink) {
    QV_TRY(budget.take_values(1));
    if (is_text_element(element)) {
        const std::uint16_t w = text_width(element, state);
        const std::uint64_t ordinal = ++state.text_count;
        if (!sink_keeps(sink, element)) {
            QV_TRY(reader.read_bytes(w, text_buffers().octets));
            return std::optional<double>();
        }
        ReadValue v = text_value(element.code, &element, w);
        QV_ASSIGN(v.text, read_ia5_text(w, reader, sink));
        v.text_ordinal = ordinal;
        sink.put(v);
        return std::optional<double>();
    }
    const NumericParameters p = numeric_parameters(element, state, mode);
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(p.width));
    const bool missing = is_missing_value(raw, p.width, !is_class31(element.code));
    const double value = missing ? 0.0 : scaled_value(p.reference, raw, power_of_ten(p.scale));
    if (sink_keeps(sink, element)) {
        ReadValue v = element_value(element);
        v.raw = raw;
        if (!missing) v.value = value;
        sink.put(v);
    }
    // The result is made from `value`, not read back from `v`, which the sink saw.
    return missing ? std::optional<double>() : std::optional<double>(value);
}

template <class Sink>
Status read_associated_field(std::uint8_t width, BitReader& reader, DecodeBudget& budget, Sink& sink) {
    if (width == 0) return {};
    QV_TRY(budget.take_values(1));
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(width));
    ReadValue v = associated_value();
    v.raw = raw;
    v.value = static_cast<double>(raw);
    sink.put(v);
    return {};
}

// 2 05 YYY: YYY characters, numbered with the text elements.
template <class Sink>
Status read_signify_character(std::uint32_t code, std::uint16_t characters, BitReader& reader,
                              ValueCodingState& state, DecodeBudget& budget, Sink& sink) {
    QV_TRY(budget.take_values(1));
    const auto width = static_cast<std::uint16_t>(characters * 8);
    ReadValue v = text_value(code, nullptr, width);
    QV_ASSIGN(v.text, read_ia5_text(width, reader, sink));
    v.text_ordinal = ++state.text_count;
    sink.put(v);
    return {};
}

template <class Sink>
Status append_marker(std::uint32_t code, DecodeBudget& budget, Sink& sink) {
    QV_TRY(budget.take_values(1));
    sink.put(marker_value(code));
    return {};
}

// --- compressed: one column of n values per call -------------------------------

// What the walk needs to know of a column it has read: its first value, and
// whether every subset has that same value.
struct ColumnSummary {
    std::optional<double> first;
    bool same_in_every_subset = true;
};

inline constexpr std::uint16_t nbinc_width = 6;

// How the values of a compressed numeric column follow from its increments:
// each subset's raw value is R0 plus its increment, scaled as any value of the
// element; a subset is missing where its increment is all ones, and every
// subset where R0 is.
struct CompressedNumbers {
    std::uint64_t base = 0;  // R0
    std::int64_t reference = 0;
    double factor = 1.0;     // power_of_ten(scale)
    std::uint16_t increment_width = 0;
    bool all_missing = false;
    bool missing_allowed = false;

    bool missing(std::uint64_t increment) const {
        return all_missing || is_missing_value(increment, increment_width, missing_allowed);
    }
    // The one increment that marks a subset missing (unless R0 marks them all),
    // or UINT64_MAX, which no increment of at most 63 bits equals.
    std::uint64_t missing_increment() const {
        const std::uint64_t ones = all_ones(increment_width);
        return is_missing_value(ones, increment_width, missing_allowed) ? ones : UINT64_MAX;
    }
    // The raw value of a subset: R0 where it is missing.
    std::uint64_t raw(std::uint64_t increment) const { return missing(increment) ? base : base + increment; }
    // The value of a subset that is not missing.
    double value(std::uint64_t increment) const { return scaled_value(reference, base + increment, factor); }
};

// The values of a column's increments, as CompressedNumbers::value gives them,
// for a loop over many: where reference + R0 + any increment fits 63 bits, the
// sum is formed as a signed integer, whose exact value rounds to the same
// double as scaled_value's, without its cases.
class IncrementValues {
public:
    IncrementValues() = default;
    explicit IncrementValues(const CompressedNumbers& numbers)
        : base_(numbers.base), factor_(numbers.factor),
          sum_fits_(numbers.base < std::uint64_t{1} << 61 && numbers.increment_width <= 61 &&
                    numbers.reference > -sum_limit && numbers.reference < sum_limit),
          reference_(sum_fits_ ? numbers.reference + static_cast<std::int64_t>(numbers.base) : numbers.reference) {}

    double operator()(std::uint64_t increment) const {
        if (sum_fits_) return static_cast<double>(reference_ + static_cast<std::int64_t>(increment)) / factor_;
        return scaled_value(reference_, base_ + increment, factor_);
    }

private:
    static constexpr std::int64_t sum_limit = std::int64_t{1} << 61;  // three below it sum to less than 2^63

    std::uint64_t base_ = 0;
    double factor_ = 1.0;
    bool sum_fits_ = false;
    std::int64_t reference_ = 0;  // plus R0 when the sums fit
};

// A sink that keeps a compressed numeric column as its increments rather than
// as a value per subset: stage_increments gives room for the column's n
// increments, or null when the sink does not keep the column.
template <class Sink>
concept StagesIncrements = requires(Sink& sink, const ReadValue& column, const CompressedNumbers& numbers) {
    { sink.stage_increments(column, numbers, std::size_t{1}) } -> std::same_as<std::uint64_t*>;
};

// The column of a numeric value (`column` filled in but for raw and value):
// R0, NBINC, then n increments of NBINC bits unless NBINC is 0.
template <class Sink>
Result<ColumnSummary> read_compressed_numeric_column(ReadValue column, std::uint16_t width, std::int64_t reference,
                                                     std::int32_t scale, bool missing_allowed, std::size_t n,
                                                     BitReader& reader, DecodeBudget& budget, Sink& sink) {
    QV_TRY(budget.take_values(n));
    QV_ASSIGN(const std::uint64_t r0, reader.read_u64(width));
    QV_ASSIGN(const std::uint64_t nbinc, reader.read_u64(nbinc_width));
    const bool all_missing = is_missing_value(r0, width, missing_allowed);
    if (n == 0) return ColumnSummary{};
    const double p = power_of_ten(scale);
    if (nbinc == 0) {
        // Every subset has the base value: one cell stands for the column.
        column.raw = r0;
        if (!all_missing) column.value = scaled_value(reference, r0, p);
        sink.put_uniform_column(column);
        return ColumnSummary{column.value, true};
    }
    const CompressedNumbers numbers{r0, reference, p, static_cast<std::uint16_t>(nbinc), all_missing, missing_allowed};
    ColumnSummary summary;
    std::uint64_t first_raw = 0;
    // Equal raw values scale to equal values; a missing value is never equal.
    const auto summarise = [&](std::size_t s, std::uint64_t increment) {
        const bool missing = numbers.missing(increment);
        const std::uint64_t raw = missing ? r0 : r0 + increment;
        if (s == 0) {
            first_raw = raw;
            if (!missing) summary.first = numbers.value(increment);
        } else if (missing || raw != first_raw) {
            summary.same_in_every_subset = false;
        }
    };
    if constexpr (StagesIncrements<Sink>) {
        // The sink turns increments into values as it lays its rows out: it
        // keeps 8 octets per subset here rather than each value in full.
        std::uint64_t* const into = sink.stage_increments(column, numbers, n);
        for (std::size_t s = 0; s < n; ++s) {
            QV_ASSIGN(const std::uint64_t increment, reader.read_u64(numbers.increment_width));
            if (into != nullptr) into[s] = increment;
            summarise(s, increment);
        }
    } else {
        sink.begin_column(column);
        for (std::size_t s = 0; s < n; ++s) {
            QV_ASSIGN(const std::uint64_t increment, reader.read_u64(numbers.increment_width));
            if (numbers.missing(increment)) {
                column.raw = r0;
                column.value.reset();
            } else {
                column.raw = r0 + increment;
                column.value = numbers.value(increment);
            }
            sink.put_cell(column);
            summarise(s, increment);
        }
    }
    return summary;
}

// The column of a text (`column` from text_value): R0 as characters, NBINC in
// octets, then n fields of NBINC octets unless NBINC is 0.
template <class Sink>
Status read_compressed_text_column(ReadValue column, std::uint16_t width, ValueCodingState& state, std::size_t n,
                                   BitReader& reader, DecodeBudget& budget, Sink& sink) {
    QV_TRY(budget.take_values(n));
    std::vector<std::uint8_t>& r0 = text_buffers().octets;
    QV_TRY(reader.read_bytes(width, r0));
    QV_ASSIGN(const std::uint64_t nbinc, reader.read_u64(nbinc_width));
    const std::uint64_t index = state.text_column_count++;
    if (n == 0) return {};
    // Each subset has its own text number, so every subset gets a cell; with no
    // increments they share R0's text, stored once.
    const std::uint32_t shared = nbinc == 0 ? store_ia5_text(sink, r0) : no_text;
    sink.begin_column(column);
    for (std::size_t s = 0; s < n; ++s) {
        if (nbinc == 0) {
            column.text = shared;
        } else {
            QV_ASSIGN(column.text, read_ia5_text(static_cast<std::uint16_t>(nbinc * 8), reader, sink));
        }
        column.text_ordinal = index * n + s + 1;
        sink.put_cell(column);
    }
    return {};
}

template <class Sink>
Result<ColumnSummary> read_compressed_element_column(const ElementDefinition& element, ReadMode mode,
                                                     ValueCodingState& state, std::size_t n, BitReader& reader,
                                                     DecodeBudget& budget, Sink& sink) {
    if (is_text_element(element)) {
        const std::uint16_t width = text_width(element, state);
        QV_TRY(read_compressed_text_column(text_value(element.code, &element, width), width, state, n, reader,
                                           budget, sink));
        return ColumnSummary{};
    }
    const NumericParameters p = numeric_parameters(element, state, mode);
    return read_compressed_numeric_column(element_value(element), p.width, p.reference, p.scale,
                                          !is_class31(element.code), n, reader, budget, sink);
}

template <class Sink>
Status read_compressed_associated_column(std::uint8_t width, std::size_t n, BitReader& reader, DecodeBudget& budget,
                                         Sink& sink) {
    QV_TRY(read_compressed_numeric_column(associated_value(), width, 0, 0, false, n, reader, budget, sink));
    return {};
}

template <class Sink>
Status append_marker_column(std::uint32_t code, std::size_t n, DecodeBudget& budget, Sink& sink) {
    QV_TRY(budget.take_values(n));
    if (n != 0) sink.put_uniform_column(marker_value(code));
    return {};
}

}  // namespace quorvel

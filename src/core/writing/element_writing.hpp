// How one value (or one compressed column) is written: the mirror of
// data/element_reading.hpp, with the same widths, scales, references and
// missing values (those rules live there, for both directions).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitstream/bit_writer.hpp"
#include "data/element_reading.hpp"
#include "writing/value_source.hpp"

namespace quorvel {

// Bits gathered into 64-bit words before they go to a BitWriter: values packed already
// (a planned subset's, a compressed column's increments) handed over a word at a time
// rather than a value at a time cost half as much. Appends exactly what the
// BitWriter's write and write_octets would.
class WordWriter {
public:
    explicit WordWriter(BitWriter& writer) : writer_(writer) {}

    // Appends the low `width` bits of `value` (width at most 64; `value` has no higher bits).
    void write(std::uint64_t value, unsigned width) {
        if (width == 0) return;
        const unsigned room = 64 - filled_;
        if (width < room) {
            word_ = word_ << width | value;
            filled_ += width;
            return;
        }
        // The word fills up: its last `room` bits are the value's highest.
        const unsigned rest = width - room;
        writer_.write(room == 64 ? value >> rest : word_ << room | value >> rest, 64);
        word_ = rest == 0 ? 0 : value & (~std::uint64_t{0} >> (64 - rest));
        filled_ = rest;
    }
    // Appends `width` bits taken from `octets` left-aligned: whole octets, then the
    // high bits of the next one.
    void write_octets(const std::uint8_t* octets, std::size_t width) {
        const std::size_t whole = width / 8;
        for (std::size_t i = 0; i < whole; ++i) write(octets[i], 8);
        const unsigned rest = static_cast<unsigned>(width % 8);
        if (rest != 0) write(static_cast<std::uint64_t>(octets[whole]) >> (8 - rest), rest);
    }
    // Hands over the bits of the last, partly filled word.
    void flush() {
        writer_.write(word_, filled_);
        word_ = 0;
        filled_ = 0;
    }

private:
    BitWriter& writer_;
    std::uint64_t word_ = 0;  // the last `filled_` bits written, not yet handed over
    unsigned filled_ = 0;
};

// Where a writing walk is in a subset's values: which value comes next (for the
// errors, position + 1 is the value's number) and how many 2 03 YYY reference
// values the subset has used.
struct SourceCursor {
    std::size_t subset = 0;
    std::size_t position = 0;
    std::size_t new_references = 0;
};

// A field of numeric data: how a value is packed into it.
struct NumericField {
    std::uint16_t width = 0;
    std::int64_t reference = 0;
    std::int32_t scale = 0;
    bool missing_allowed = true;
    double factor = 1.0;  // power_of_ten(scale): a column's values by the thousand share it

    // The value a reader finds for `raw`. The walk asks it of the values it turns on,
    // data-present indicators and replication counts, which have no scale: their
    // division by one is left out (a sounding's bitmap waited on one per entry).
    double decoded(std::uint64_t raw) const {
        return factor == 1.0 ? scaled_value(reference, raw, 1.0) : scaled_value(reference, raw, factor);
    }
};

inline NumericField numeric_field(const ElementDefinition& element, const ValueCodingState& state, ReadMode mode) {
    const NumericParameters p = numeric_parameters(element, state, mode);
    return {p.width, p.reference, p.scale, !is_class31(element.code), power_of_ten(p.scale)};
}

// The field of an associated field: a plain number of `width` bits, never missing.
inline NumericField associated_field(std::uint8_t width) { return {width, 0, 0, false, 1.0}; }

// What a value comes to in a field: its raw value, or missing (all ones), or that it
// does not fit (packing_problem says why: values by the million are packed, and only
// a value that does not fit needs its words). Plain fields, no optional: a packed
// value lives in registers, where an optional went through memory a piece at a time
// and was read back whole, a stall on every value; and one byte says what it is, where
// two flags were merged into one register, another stall.
struct PackedValue {
    enum class Kind : std::uint8_t { present, missing, does_not_fit };
    std::uint64_t raw = 0;  // when present
    Kind kind = Kind::missing;

    bool present() const { return kind == Kind::present; }
    bool fits() const { return kind != Kind::does_not_fit; }
};

// The largest raw value a field takes as data: in a compressed column all ones too
// (see pack_number).
inline std::uint64_t largest_to_write(const NumericField& f, bool in_column) {
    return in_column ? all_ones(f.width) : largest_raw(f.width, f.missing_allowed);
}

// In compressed data a value may equal the all-ones missing value of its field
// (a base plus an increment that is not all ones): `in_column` lets it through,
// and write_numeric_column keeps such a value apart from missing. Inline, as
// raw_of_scaled is: a PackedValue returned from out of line is stored and read
// back in pieces, a stall per value.
// A scaled value (NaN: missing) in a field.
inline PackedValue pack_scaled(double value, const NumericField& f, bool in_column = false) {
    using Kind = PackedValue::Kind;
    if (f.width > 64) return {0, Kind::does_not_fit};
    // Missing: all ones, where the field has a missing value.
    if (std::isnan(value)) return {0, f.missing_allowed && f.width < 64 ? Kind::missing : Kind::does_not_fit};
    const auto raw = raw_of_scaled(value, f.reference, f.factor, largest_to_write(f, in_column));
    return raw ? PackedValue{*raw, Kind::present} : PackedValue{0, Kind::does_not_fit};
}

// A value as given, raw or scaled, in a field.
inline PackedValue pack_number(const SourceValue& v, const NumericField& f, bool in_column = false) {
    if (!v.raw) return pack_scaled(v.value ? *v.value : std::nan(""), f, in_column);
    using Kind = PackedValue::Kind;
    if (f.width > 64) return {0, Kind::does_not_fit};
    return *v.raw <= largest_to_write(f, in_column) ? PackedValue{*v.raw, Kind::present}
                                                    : PackedValue{0, Kind::does_not_fit};
}

// Why a value does not fit, naming it and what would.
std::string packing_problem(const SourceValue& value, const NumericField& field, bool in_column = false);

// A text in a character field of `octets` whole characters plus `extra_bits`:
// the field's octets (spaces after the text; all ones for a missing text), or a problem.
bool pack_text(const SourceValue& value, std::size_t octets, std::vector<std::uint8_t>& field, std::string& problem);

// The error for a value at `cursor` (the value just taken).
BufrError unwritable_at(const SourceCursor& cursor, std::uint32_t descriptor, std::string problem);

// A subset whose values the walk did not use up: `size` values, the next with `descriptor`.
BufrError values_left_over(const SourceCursor& cursor, std::size_t size, std::uint32_t descriptor);

// Compressed data: a column of numbers, one raw value (or missing) per subset, with
// the least and greatest raw value found as they are put (one pass over the column).
struct NumericColumn {
    std::vector<std::uint64_t> raws;     // one per subset; 0 for a missing value
    std::vector<std::uint8_t> missing;   // one per subset: 1 for a missing value
    std::uint64_t low = UINT64_MAX;      // of the values present
    std::uint64_t high = 0;
    std::size_t present = 0;

    // Puts the value of each of `subsets` subsets, pack(s) giving subset s's PackedValue;
    // the first that does not fit stops it (false), its subset in `failed`. The least,
    // greatest and count are kept in locals: in members, each store of a missing flag
    // (a char, which may alias anything) would make the loop load them all again.
    template <class Pack>
    bool put_all(std::size_t subsets, Pack pack, std::size_t& failed) {
        raws.resize(subsets);
        missing.resize(subsets);
        std::uint64_t* raw_out = raws.data();
        std::uint8_t* missing_out = missing.data();
        std::uint64_t least = UINT64_MAX, greatest = 0;
        std::size_t count = 0;
        for (std::size_t s = 0; s < subsets; ++s) {
            const PackedValue packed = pack(s);
            if (!packed.fits()) [[unlikely]] {
                failed = s;
                return false;
            }
            missing_out[s] = !packed.present();
            raw_out[s] = packed.raw;
            if (packed.present()) {
                least = packed.raw < least ? packed.raw : least;
                greatest = packed.raw > greatest ? packed.raw : greatest;
                ++count;
            }
        }
        low = least;
        high = greatest;
        present = count;
        return true;
    }
    // put_all for a column of scaled values (NaN: missing), value_of(s) giving subset
    // s's, packed in field `f` as pack_scaled packs them in a column, in one loop
    // without a branch per value; the least, greatest and count as put_all keeps them.
    // When a value does not fit, put_all goes over the column again to find it.
    template <class ValueOf>
    bool put_scaled(std::size_t subsets, ValueOf value_of, const NumericField& f, std::size_t& failed) {
        const auto pack = [&](std::size_t s) { return pack_scaled(value_of(s), f, true); };
        if (f.width > 64) return put_all(subsets, pack, failed);
        raws.resize(subsets);
        missing.resize(subsets);
        std::uint64_t* raw_out = raws.data();
        std::uint8_t* missing_out = missing.data();
        const std::uint64_t largest = largest_to_write(f, true);
        const bool missing_fits = f.missing_allowed && f.width < 64;
        const std::int64_t reference = f.reference;
        const double factor = f.factor;
        if (subsets > 0 && !std::isnan(value_of(0)) &&
            put_all_present(subsets, value_of, reference, factor, largest)) [[likely]]
            return true;
        std::uint64_t least = UINT64_MAX, greatest = 0;
        std::size_t count = 0;
        bool all_fit = true;
        for (std::size_t s = 0; s < subsets; ++s) {
            const double value = value_of(s);
            const bool is_present = !std::isnan(value);
            bool fits = false;
            const std::uint64_t raw = raw_of_scaled_or_zero(value, reference, factor, largest, fits);
            all_fit &= is_present ? fits : missing_fits;
            missing_out[s] = !is_present;
            raw_out[s] = raw;  // 0 for a missing value
            least = is_present && raw < least ? raw : least;
            greatest = is_present && raw > greatest ? raw : greatest;
            count += is_present;
        }
        if (!all_fit) [[unlikely]]
            return put_all(subsets, pack, failed);
        low = least;
        high = greatest;
        present = count;
        return true;
    }
    bool any_missing() const { return present < raws.size(); }

private:
    // put_scaled for a column with a value in every subset, as most are, in two short
    // loops: the least and greatest value first, then each value's raw value. A raw value
    // rises with its value (scaling and rounding keep the order), so the least and
    // greatest raw values are those of the least and greatest value, and every value
    // fits when those two do. Gives false (and leaves the column to put_scaled's own
    // loop) when a value is missing (NaN) or one of the two does not fit. raws and
    // missing are as large as `subsets` already.
    template <class ValueOf>
    bool put_all_present(std::size_t subsets, ValueOf value_of, std::int64_t reference, double factor,
                         std::uint64_t largest) {
        double least = value_of(0), greatest = least;
        bool any_nan = false;
        for (std::size_t s = 0; s < subsets; ++s) {
            const double value = value_of(s);
            any_nan |= value != value;
            least = value < least ? value : least;
            greatest = value > greatest ? value : greatest;
        }
        if (any_nan) return false;
        bool least_fits = false, greatest_fits = false;
        const std::uint64_t low_raw = raw_of_scaled_or_zero(least, reference, factor, largest, least_fits);
        const std::uint64_t high_raw = raw_of_scaled_or_zero(greatest, reference, factor, largest, greatest_fits);
        if (!least_fits || !greatest_fits) return false;
        std::uint64_t* raw_out = raws.data();
        for (std::size_t s = 0; s < subsets; ++s) {
            // Fits, as the least and greatest do: raw_of_scaled_or_zero without its checks.
            raw_out[s] = static_cast<std::uint64_t>(static_cast<std::int64_t>(reference_plus_raw(value_of(s), factor))) -
                         static_cast<std::uint64_t>(reference);
        }
        std::fill(missing.begin(), missing.end(), std::uint8_t{0});
        low = low_raw;
        high = high_raw;
        present = subsets;
        return true;
    }
};

// Writes a column, every subset put, as a base value, an increment width and the
// increments. Fails (gives a problem) only when the increments need more than 63 bits.
std::optional<std::string> write_numeric_column(const NumericColumn& column, const NumericField& field,
                                                BitWriter& writer, ColumnSummary& summary);

// Compressed data: a column of character fields, `octets` each (one after the
// other in `fields`), in a field of `width` bits.
std::optional<std::string> write_text_column(std::span<const std::uint8_t> fields, std::size_t subsets,
                                             std::uint16_t width, BitWriter& writer);

// Every value a source holds: the bound on the writing walk's values and steps.
template <class Source>
std::size_t source_values(const Source& source) {
    std::size_t total = 0;
    for (std::size_t s = 0; s < source.subsets(); ++s) total += source.size(s);
    return total;
}

// The descriptor of value i of a subset, for the errors.
template <class Source>
std::uint32_t descriptor_at(const Source& source, std::size_t subset, std::size_t i) {
    SourceValue value;
    source.at(subset, i, value);
    return value.descriptor;
}

// Takes the next value of the cursor's subset into `value`; it must have
// `expected` as its descriptor. (A Status, not a Result: values by the million
// pass here, and a Result would be copied out of.)
template <class Source>
Status take_value(const Source& source, SourceCursor& cursor, std::uint32_t expected, SourceValue& value) {
    if (cursor.position >= source.size(cursor.subset)) [[unlikely]] {
        ++cursor.position;
        return unwritable_at(cursor, expected,
                             "the subset's values end here, but the descriptors go on (a replication count "
                             "larger than the rows that follow it?)");
    }
    source.at(cursor.subset, cursor.position++, value);
    if (value.descriptor != expected) [[unlikely]]
        return unwritable_at(cursor, value.descriptor,
                             "the descriptors ask for " + code_text(expected) +
                                 " here (a replication count that does not match its rows, or a value "
                                 "out of place?)");
    return {};
}

}  // namespace quorvel

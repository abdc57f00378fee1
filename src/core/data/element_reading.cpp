#include "data/element_reading.hpp"

#include "descriptor/descriptor.hpp"

namespace quorvel {

namespace {

constexpr std::uint16_t nbinc_width = 6;

std::uint64_t all_ones(std::uint16_t width) { return width >= 64 ? UINT64_MAX : (std::uint64_t{1} << width) - 1; }

// Signed arithmetic that wraps instead of overflowing.
std::int64_t wrapping_multiply(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

std::uint32_t store_text(DecodedValues& values, std::optional<std::string> text) {
    if (!text) return DecodedValue::no_text;
    values.texts.push_back(std::move(*text));
    return static_cast<std::uint32_t>(values.texts.size() - 1);
}

double text_number(std::uint64_t index, std::uint16_t width_bits) {
    return static_cast<double>(index) * 1000.0 + static_cast<double>(width_bits / 8);
}

}  // namespace

BufrError DecodeBudget::too_many_steps() const {
    return parse_error("decoding walked more than " + std::to_string(max_steps) +
                       " descriptors, more than section 4 can hold data for; the message repeats a group without end");
}

BufrError DecodeBudget::too_many_values() {
    return parse_error("decoding produced more than " + std::to_string(max_values) + " values");
}

NumericParameters numeric_parameters(const ElementDefinition& e, const ValueCodingState& state, ReadMode mode) {
    NumericParameters p;
    if (mode == ReadMode::difference) {
        // 2 25 255: width + 1 bits around a reference of -(2^width), wrapping like all reference arithmetic.
        const std::uint16_t w = e.width;
        const std::uint64_t power = w >= 64 ? 0 : std::uint64_t{1} << w;
        p.reference = wrapping_multiply(static_cast<std::int64_t>(0 - power), state.reference_multiplier);
        const std::uint16_t width = w == 65535 ? w : static_cast<std::uint16_t>(w + 1);
        const std::int32_t changed = width + state.width_change;
        p.width = state.width_override ? *state.width_override : static_cast<std::uint16_t>(changed < 0 ? 0 : changed);
    } else {
        std::int64_t base = e.reference;
        if (!state.changed_references.empty()) {
            const auto changed = state.changed_references.find(e.code);
            if (changed != state.changed_references.end()) base = changed->second;
        }
        p.reference = wrapping_multiply(base, state.reference_multiplier);
        const std::int32_t changed = e.width + state.width_change;
        p.width = state.width_override ? *state.width_override : static_cast<std::uint16_t>(changed < 0 ? 0 : changed);
    }
    p.scale = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.scale) + static_cast<std::uint32_t>(state.scale_change));
    return p;
}

std::uint16_t text_width(const ElementDefinition& element, const ValueCodingState& state) {
    return state.text_width ? *state.text_width : element.width;
}

double power_of_ten(std::int32_t scale) {
    std::uint64_t exponent = scale < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(scale))
                                       : static_cast<std::uint64_t>(scale);
    double base = 10.0;
    double result = 1.0;
    while (exponent != 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return scale < 0 ? 1.0 / result : result;
}

double scaled_value(std::int64_t reference, std::uint64_t raw, double p) {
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

bool is_missing_value(std::uint64_t raw, std::uint16_t width, bool missing_allowed) {
    return missing_allowed && width < 64 && raw == all_ones(width);
}

std::optional<std::string> decode_ia5_text(std::span<const std::uint8_t> octets) {
    bool all_ff = true;
    for (const std::uint8_t b : octets) all_ff = all_ff && b == 0xFF;
    if (all_ff) return std::nullopt;
    std::string text;
    text.reserve(octets.size());
    for (const std::uint8_t b : octets) text += b < 0x80 ? static_cast<char>(b) : '?';
    // Fields are padded with spaces, and by some producers with NULs: both are fill.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0' || (text.back() >= '\t' && text.back() <= '\r')))
        text.pop_back();
    return text;
}

// --- uncompressed ---------------------------------------------------------------

Result<std::optional<double>> read_element(const ElementDefinition& element, ReadMode mode, const TableSet& tables,
                                           BitReader& reader, ValueCodingState& state, DecodedValues& values) {
    QV_TRY(DecodeBudget::make_room(values, 1));
    if (is_text_element(element)) {
        const std::uint16_t w = text_width(element, state);
        QV_ASSIGN(const auto octets, reader.read_bytes(w));
        const std::uint32_t text = store_text(values, decode_ia5_text(octets));
        DecodedValue& v = values.cells.emplace_back();
        v.descriptor = element.code;
        v.name = &element.name;
        v.raw_text = text;
        v.raw_value = text_number(++state.text_count, w);
        return std::optional<double>();
    }
    const NumericParameters p = numeric_parameters(element, state, mode);
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(p.width));
    // Filled in place: values are appended by the million.
    DecodedValue& v = values.cells.emplace_back();
    v.descriptor = element.code;
    v.name = &element.name;
    v.raw = raw;
    if (!is_missing_value(raw, p.width, !is_class31(element.code)))
        v.raw_value = scaled_value(p.reference, raw, power_of_ten(p.scale));
    v.raw_meaning = tables.code_meaning(element.code, raw);
    return v.raw_value;
}

Status read_associated_field(BitReader& reader, std::uint8_t width, DecodedValues& values) {
    if (width == 0) return {};
    QV_TRY(DecodeBudget::make_room(values, 1));
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(width));
    DecodedValue v;
    v.descriptor = associated_field_marker;
    v.name = &associated_field_name();
    v.raw = raw;
    v.raw_value = static_cast<double>(raw);
    values.cells.push_back(v);
    return {};
}

Status read_signify_character(std::uint32_t code, std::uint16_t characters, BitReader& reader,
                              ValueCodingState& state, DecodedValues& values) {
    QV_TRY(DecodeBudget::make_room(values, 1));
    const auto width = static_cast<std::uint16_t>(characters * 8);
    QV_ASSIGN(const auto octets, reader.read_bytes(width));
    DecodedValue v;
    v.descriptor = code;
    v.name = &signify_character_name();
    v.raw_text = store_text(values, decode_ia5_text(octets));
    v.raw_value = text_number(++state.text_count, width);
    values.cells.push_back(v);
    return {};
}

namespace {

std::int64_t signed_reference(std::uint64_t raw, std::uint16_t width) {
    const std::uint64_t sign = std::uint64_t{1} << (width - 1);
    const auto magnitude = static_cast<std::int64_t>(raw & (sign - 1));
    return (raw & sign) != 0 ? -magnitude : magnitude;
}

}  // namespace

Status read_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader, ValueCodingState& state) {
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(width));
    state.changed_references[element] = signed_reference(raw, width);
    return {};
}

// --- compressed -----------------------------------------------------------------

Status read_compressed_numeric_column(std::uint32_t code, const std::string* name, std::uint16_t width,
                                      std::int64_t reference, std::int32_t scale, bool missing_allowed,
                                      std::size_t n, BitReader& reader, DecodedValues& values) {
    QV_TRY(DecodeBudget::make_room(values, n));
    QV_ASSIGN(const std::uint64_t r0, reader.read_u64(width));
    QV_ASSIGN(const std::uint64_t nbinc, reader.read_u64(nbinc_width));
    const bool all_missing = missing_allowed && width < 64 && r0 == all_ones(width);
    if (n == 0) return {};
    const double p = power_of_ten(scale);
    DecodedValue v;
    v.descriptor = code;
    v.name = name;
    if (nbinc == 0) {
        // Every subset has the base value: one cell stands for the column.
        v.raw = r0;
        if (!all_missing) v.raw_value = scaled_value(reference, r0, p);
        values.columns.push_back({values.cells.size(), true});
        values.cells.push_back(v);
        return {};
    }
    values.columns.push_back({values.cells.size(), false});
    const auto increment_width = static_cast<std::uint16_t>(nbinc);
    for (std::size_t s = 0; s < n; ++s) {
        QV_ASSIGN(const std::uint64_t increment, reader.read_u64(increment_width));
        if (all_missing || (missing_allowed && increment == all_ones(increment_width))) {
            v.raw = r0;
            v.raw_value.reset();
        } else {
            v.raw = r0 + increment;
            v.raw_value = scaled_value(reference, *v.raw, p);
        }
        values.cells.push_back(v);
    }
    return {};
}

Status read_compressed_text_column(std::uint32_t code, const std::string* name, std::uint16_t width,
                                   ValueCodingState& state, std::size_t n, BitReader& reader,
                                   DecodedValues& values) {
    QV_TRY(DecodeBudget::make_room(values, n));
    QV_ASSIGN(const auto r0, reader.read_bytes(width));
    QV_ASSIGN(const std::uint64_t nbinc, reader.read_u64(nbinc_width));
    const std::uint64_t column = state.text_column_count++;
    if (n == 0) return {};
    DecodedValue v;
    v.descriptor = code;
    v.name = name;
    // Each subset has its own text number, so every subset gets a cell; with no
    // increments they share R0's text, stored once.
    const std::uint32_t shared = nbinc == 0 ? store_text(values, decode_ia5_text(r0)) : DecodedValue::no_text;
    values.columns.push_back({values.cells.size(), false});
    for (std::size_t s = 0; s < n; ++s) {
        if (nbinc == 0) {
            v.raw_text = shared;
        } else {
            QV_ASSIGN(const auto octets, reader.read_bytes(static_cast<std::uint16_t>(nbinc * 8)));
            v.raw_text = store_text(values, decode_ia5_text(octets));
        }
        v.raw_value = text_number(column * n + s + 1, width);
        values.cells.push_back(v);
    }
    return {};
}

Status read_compressed_element_column(const ElementDefinition& element, ReadMode mode, const TableSet& tables,
                                      ValueCodingState& state, std::size_t n, BitReader& reader,
                                      DecodedValues& values) {
    if (is_text_element(element))
        return read_compressed_text_column(element.code, &element.name, text_width(element, state), state, n,
                                           reader, values);
    const NumericParameters p = numeric_parameters(element, state, mode);
    const std::size_t first = values.cells.size();  // the column's cells, one or n of them
    QV_TRY(read_compressed_numeric_column(element.code, &element.name, p.width, p.reference, p.scale,
                                          !is_class31(element.code), n, reader, values));
    const CodeTable* table = tables.find_code_table(element.code);
    if (table == nullptr) return {};
    for (std::size_t i = first; i < values.cells.size(); ++i) {
        const auto meaning = table->find(*values.cells[i].raw);
        if (meaning != table->end()) values.cells[i].raw_meaning = &meaning->second;
    }
    return {};
}

Status read_compressed_new_reference(std::uint32_t element, std::uint16_t width, BitReader& reader,
                                     ValueCodingState& state) {
    QV_ASSIGN(const std::uint64_t raw, reader.read_u64(width));
    QV_ASSIGN(const std::uint64_t nbinc, reader.read_u64(nbinc_width));
    if (nbinc != 0)
        return parse_error("new reference value for " + code_text(element) + " differs between subsets (" +
                           std::to_string(nbinc) + "-bit increments); compressed reference values must be equal");
    state.changed_references[element] = signed_reference(raw, width);
    return {};
}

}  // namespace quorvel

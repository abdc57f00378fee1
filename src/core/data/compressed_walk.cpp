// Compressed data: every value read is a column holding one value per subset.
#include <cmath>

#include "data/decoder.hpp"
#include "data/descriptor_walk.hpp"

namespace quorvel {

namespace {

// Policy for walk_descriptors over compressed data: each value read becomes one column appended to
// values, and the Outcome is that column's index, so bitmap and replication decisions can look at
// its cells afterwards.
struct ColumnReading {
    static constexpr const char* depth_message = "compressed descriptor decode exceeded recursion depth";
    static constexpr bool factor_has_associated_field = false;
    using Outcome = std::size_t;  // index of the column in values.columns

    const TableSet& tables;
    BitReader& reader;
    ValueCodingState& state;
    DecodedValues& values;
    DecodeBudget& budget;
    std::size_t n;

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        // The index is taken before the read because read_compressed_element_column appends the
        // new column at the end of values.columns.
        const std::size_t column = values.columns.size();
        QV_TRY(read_compressed_element_column(element, mode, tables, state, n, reader, values));
        return column;
    }
    // The value of subset s in a column read by read_value (n > 0).
    const DecodedValue& cell(Outcome column, std::size_t s) const {
        const DecodedValues::Column& c = values.columns[column];
        // A uniform column keeps one cell for every subset, so s is ignored; otherwise subset s
        // lies s cells after the first, e.g. first 40 and s 3 give cell 43.
        return values.cells[c.first + (c.uniform ? 0 : s)];
    }
    Status read_associated(std::uint8_t width) {
        return read_compressed_numeric_column(associated_field_marker, &associated_field_name(), width, 0, 0,
                                              false, n, reader, values);
    }
    Status append_marker(std::uint32_t code) {
        QV_TRY(DecodeBudget::make_room(values, n));
        // The room check comes first; with no subsets no column is added at all.
        if (n == 0) return {};
        DecodedValue v;
        v.descriptor = code;
        v.name = &operator_name();
        v.raw_value = 0.0;
        v.raw = 0;
        // A marker is a uniform column: one zero cell stands for every subset.
        values.columns.push_back({values.cells.size(), true});
        values.cells.push_back(v);
        return {};
    }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        // The operator counts characters of 8 bits each, so 5 characters read a 40-bit text
        // column.
        return read_compressed_text_column(code, &signify_character_name(), static_cast<std::uint16_t>(characters * 8),
                                           state, n, reader, values);
    }
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        return read_compressed_new_reference(element, width, reader, state);
    }
    // The column's first value decides; an empty column or a missing first value gives 0.
    std::optional<std::uint8_t> bitmap_entry(const Outcome& column) const {
        // A zero entry marks the element present, so an empty column or a missing first value
        // counts as present.
        if (n == 0 || !cell(column, 0).raw_value) return std::uint8_t{0};
        return bitmap_entry_from(*cell(column, 0).raw_value);
    }
    // Every subset must repeat the group the same number of times.
    Result<std::uint64_t> replication_count(const Outcome& column) const {
        if (n == 0 || !cell(column, 0).raw_value) return std::uint64_t{0};
        const double count = *cell(column, 0).raw_value;
        for (std::size_t s = 1; s < n; ++s) {
            const auto& v = cell(column, s).raw_value;
            // Each later subset must hold a value within 2.220446049250313e-16 of subset 0's; a
            // missing value is refused too.
            if (!v || std::fabs(*v - count) > 2.220446049250313e-16)
                return parse_error("compressed delayed replication with varying factors is not implemented");
        }
        // Past the check, subset 0's value is the count for every subset.
        return replication_count_from(count);
    }
};

}  // namespace

Result<DecodedValues> decode_compressed_values(const BufrMessage& message, const TableSet& tables, BitReader& reader) {
    DecodedValues values;
    ValueCodingState state(0);
    // The step budget is sized from the length of the data the reader holds.
    DecodeBudget budget(reader.len);
    const std::size_t n = message.number_of_subsets;
    ColumnReading reading{tables, reader, state, values, budget, n};
    QV_TRY(walk_descriptors(reading, std::span<const std::uint32_t>(message.unexpanded_descriptors), 0));
    // Only after the whole walk are the columns known, so the per-subset layout is built last.
    values.store_by_column(n);
    return values;
}

}  // namespace quorvel

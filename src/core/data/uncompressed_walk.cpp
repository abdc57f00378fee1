// Uncompressed data: each subset's values follow the previous subset's bits.
#include "data/decoder.hpp"
#include "data/descriptor_walk.hpp"

namespace quorvel {

namespace {

struct SubsetReading {
    static constexpr const char* depth_message = "descriptor decode exceeded recursion depth";
    static constexpr bool factor_has_associated_field = true;
    using Outcome = std::optional<double>;

    const TableSet& tables;
    BitReader& reader;
    ValueCodingState& state;
    DecodedValues& values;
    DecodeBudget& budget;

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        return read_element(element, mode, tables, reader, state, values);
    }
    Status read_associated(std::uint8_t width) { return read_associated_field(reader, width, values); }
    Status append_marker(std::uint32_t code) {
        QV_TRY(DecodeBudget::make_room(values, 1));
        DecodedValue v;
        v.descriptor = code;
        v.name = &operator_name();
        v.raw_value = 0.0;
        v.raw = 0;
        values.cells.push_back(v);
        return {};
    }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        return quorvel::read_signify_character(code, characters, reader, state, values);
    }
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        return quorvel::read_new_reference(element, width, reader, state);
    }
    // The indicator's record is the last one appended.
    std::optional<std::uint8_t> bitmap_entry(const Outcome&) const {
        if (values.cells.empty() || !values.cells.back().raw_value) return std::nullopt;
        return bitmap_entry_from(*values.cells.back().raw_value);
    }
    Result<std::uint64_t> replication_count(const Outcome& value) const { return replication_count_from(value); }
};

Status walk_subset(std::span<const std::uint32_t> descriptors, const TableSet& tables, BitReader& reader,
                   ValueCodingState& state, DecodedValues& values, DecodeBudget& budget) {
    SubsetReading reading{tables, reader, state, values, budget};
    return walk_descriptors(reading, descriptors, 0);
}

}  // namespace

Status decode_descriptor_values_inner(std::span<const std::uint32_t> descriptors, const TableSet& tables,
                                      BitReader& reader, ValueCodingState& state, DecodedValues& values) {
    DecodeBudget budget(reader.len);
    return walk_subset(descriptors, tables, reader, state, values, budget);
}

Result<DecodedValues> decode_uncompressed_values(const BufrMessage& message, const TableSet& tables, Bytes data) {
    BitReader reader(data);
    if (message.compressed_data) return decode_compressed_values(message, tables, reader);
    DecodedValues values;
    DecodeBudget budget(data.size());
    std::uint64_t text_count = 0;
    for (unsigned subset = 0; subset < message.number_of_subsets; ++subset) {
        // Operator changes, bitmaps and history end with the subset; text numbering runs on.
        ValueCodingState state(text_count);
        QV_TRY(walk_subset(message.unexpanded_descriptors, tables, reader, state, values, budget));
        text_count = state.text_count;
    }
    return values;
}

}  // namespace quorvel

// Compressed data: every value read is a column holding one value per subset.
#pragma once

#include "data/data_tail.hpp"
#include "data/descriptor_walk.hpp"

namespace quorvel {

// Policy for compressed data that hands each column to Sink as it is read; the Outcome is the
// column's ColumnSummary, from which the bitmap entry and the replication count are taken.
template <class Sink>
struct ColumnReading {
    static constexpr error_kind::DescriptorPass pass = error_kind::DescriptorPass::compressed_decode;
    static constexpr bool factor_has_associated_field = false;
    using Outcome = ColumnSummary;

    const TableSet& tables;
    ElementLookup& elements;
    BitReader& reader;
    ValueCodingState& state;
    DecodeBudget& budget;
    Sink& sink;
    std::size_t n;

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        return read_compressed_element_column(element, mode, state, n, reader, budget, sink);
    }
    Status read_associated(std::uint8_t width) {
        return read_compressed_associated_column(width, n, reader, budget, sink);
    }
    Status append_marker(std::uint32_t code) { return append_marker_column(code, n, budget, sink); }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        // A signify-character operator counts characters of 8 bits, e.g. 3 characters read a
        // 24-bit text column.
        const auto width = static_cast<std::uint16_t>(characters * 8);
        return read_compressed_text_column(text_value(code, nullptr, width), width, state, n, reader, budget, sink);
    }
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        QV_TRY(read_compressed_new_reference(element, width, reader, state));
        // The value is stored in state first because tell_new_reference reads it back from
        // state.changed_references.
        tell_new_reference(sink, element, state);
        return {};
    }
    void replication(bool ends) {
        // Only sinks that declare column_replication are told.
        if constexpr (requires { sink.column_replication(true); }) sink.column_replication(ends);
    }
    std::optional<std::uint8_t> bitmap_entry(const Outcome& column) const { return column_bitmap_entry(column); }
    Result<std::uint64_t> replication_count(const Outcome& column) const { return column_replication_count(column); }
};

// Walks the descriptors once; every value read is a column of `subsets` values.
template <class Sink>
Status decode_columns(std::span<const std::uint32_t> descriptors, std::size_t subsets, const TableSet& tables,
                      Bytes data, Sink& sink, ElementLookup& elements) {
    BitReader reader(data);
    DecodeBudget budget(data.size());
    ValueCodingState state(0);
    // Called before the walk so that lookups go to these tables; the slots are cleared only when
    // the tables differ from last time.
    elements.use(tables);
    ColumnReading<Sink> reading{tables, elements, reader, state, budget, sink, subsets};
    QV_TRY(walk_descriptors(reading, descriptors, 0));
    // The sink is told the subset count only after every column has been read.
    sink.end_columns(subsets);
    // reader.pos is the number of bits the walk read.
    tell_data_end(sink, reader.pos);
    return {};
}

}  // namespace quorvel

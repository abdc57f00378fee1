// Uncompressed data: each subset's values follow the previous subset's bits.
#pragma once

#include "data/data_tail.hpp"
#include "data/descriptor_walk.hpp"

namespace quorvel {

template <class Sink>
struct SubsetReading {
    static constexpr error_kind::DescriptorPass pass = error_kind::DescriptorPass::decode;
    static constexpr bool factor_has_associated_field = true;
    using Outcome = std::optional<double>;  // the numeric value read, if any

    const TableSet& tables;
    ElementLookup& elements;
    BitReader& reader;
    ValueCodingState& state;
    DecodeBudget& budget;
    Sink& sink;

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        return read_element(element, mode, reader, state, budget, sink);
    }
    Status read_associated(std::uint8_t width) { return read_associated_field(width, reader, budget, sink); }
    Status append_marker(std::uint32_t code) { return quorvel::append_marker(code, budget, sink); }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        return quorvel::read_signify_character(code, characters, reader, state, budget, sink);
    }
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        QV_TRY(quorvel::read_new_reference(element, width, reader, state));
        tell_new_reference(sink, element, state);
        return {};
    }
    void replication(bool ends) {
        if constexpr (requires { sink.subset_replication(true); }) sink.subset_replication(ends);
    }
    std::optional<std::uint8_t> bitmap_entry(const Outcome& value) const { return subset_bitmap_entry(value); }
    Result<std::uint64_t> replication_count(const Outcome& value) const { return replication_count_from(value); }
};

// Walks the descriptors once per subset, from the first bit of `data`.
template <class Sink>
Status decode_subsets(std::span<const std::uint32_t> descriptors, std::size_t subsets, const TableSet& tables,
                      Bytes data, Sink& sink, ElementLookup& elements) {
    BitReader reader(data);
    DecodeBudget budget(data.size());
    elements.use(tables);
    ValueCodingState state;
    // A subset reads tens to hundreds of elements: the history grows once, not eight times.
    state.history.reserve(256);
    for (std::size_t subset = 0; subset < subsets; ++subset) {
        // Operator changes, bitmaps and history end with the subset; text numbering runs on.
        state.start_subset(state.text_count);
        sink.begin_subset();
        SubsetReading<Sink> reading{tables, elements, reader, state, budget, sink};
        QV_TRY(walk_descriptors(reading, descriptors, 0));
    }
    tell_data_end(sink, reader.pos);
    return {};
}

}  // namespace quorvel

// Decoding section 4 of one message, subset after subset, into any value sink.
#pragma once

#include "data/compressed_walk.hpp"
#include "data/uncompressed_walk.hpp"
#include "message/bufr_message.hpp"

namespace quorvel {

// What section 3 says about the data of section 4.
struct DataDescription {
    std::span<const std::uint32_t> descriptors;
    std::size_t subsets = 0;
    bool compressed = false;
};

inline DataDescription data_description(const BufrMessage& message) {
    return {std::span<const std::uint32_t>(message.unexpanded_descriptors), message.number_of_subsets,
            message.compressed_data};
}

// Decodes the data of section 4 (`data`, from its first data octet) with `tables`
// into `sink`.
// A caller that decodes many messages passes one `elements` lookup for all of them.
template <class Sink>
Status decode_section4(const DataDescription& description, const TableSet& tables, Bytes data, Sink& sink,
                       ElementLookup& elements) {
    if (description.compressed)
        return decode_columns(description.descriptors, description.subsets, tables, data, sink, elements);
    return decode_subsets(description.descriptors, description.subsets, tables, data, sink, elements);
}

template <class Sink>
Status decode_section4(const DataDescription& description, const TableSet& tables, Bytes data, Sink& sink) {
    ElementLookup elements;
    return decode_section4(description, tables, data, sink, elements);
}

}  // namespace quorvel

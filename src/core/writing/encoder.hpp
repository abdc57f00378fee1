// Writing section 4 of one message from a value source: the mirror of
// data/decoder.hpp, through the same descriptor walk.
#pragma once

#include "data/decoder.hpp"
#include "writing/column_writing.hpp"
#include "writing/subset_writing.hpp"

namespace quorvel {

// The data of section 4 (without its four-octet header) for `description`'s
// descriptors and compression, every subset of `source`; zero bits fill the last octet.
// `plan` (uncompressed data) carries what one subset's walk wrote to the next subsets
// and messages (see SubsetPlan).
template <class Source>
Result<std::vector<std::uint8_t>> encode_section4(const DataDescription& description, const TableSet& tables,
                                                  const Source& source, ElementLookup& elements,
                                                  SubsetPlan* plan = nullptr) {
    if (description.compressed) return encode_columns(description.descriptors, tables, source, elements);
    return encode_subsets(description.descriptors, tables, source, elements, plan);
}

template <class Source>
Result<std::vector<std::uint8_t>> encode_section4(const DataDescription& description, const TableSet& tables,
                                                  const Source& source) {
    ElementLookup elements;
    return encode_section4(description, tables, source, elements);
}

}  // namespace quorvel

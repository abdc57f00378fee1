// Sections 0 to 5 of one message written around the data of section 4, from the
// header record the reader fills (message/bufr_message.hpp): editions 2, 3 and 4.
#pragma once

#include <cstdint>
#include <vector>

#include "message/bufr_message.hpp"
#include "writing/encoder.hpp"

namespace quorvel {

// What a message carries besides its header fields and data, copied as it was read.
struct CarriedOctets {
    Bytes section1_local;  // section 1 after its fixed fields (edition 4: octets 23 on; 2 and 3: 18 on)
    Bytes section2;        // section 2 after its four-octet header; empty when there is none
};

// The carried octets of a message the reader parsed (`message` is its whole buffer).
CarriedOctets carried_octets(const BufrMessage& header, Bytes message);

// The whole message: sections 0 to 3 from `header` (its edition, fields, flags,
// subsets and descriptors), `carried`, section 4 around `data`, and "7777".
// Lengths and padding are computed (editions 2 and 3 make every section even).
Result<std::vector<std::uint8_t>> write_message(const BufrMessage& header, const CarriedOctets& carried,
                                                std::span<const std::uint8_t> data);

// The number of subsets section 3 can give, or an error.
Result<std::uint16_t> subsets_for_section3(std::size_t subsets);

// Encodes `source` with the header's descriptors and compression and writes the
// message; its number of subsets is the source's. `plan`: see encode_section4.
template <class Source>
Result<std::vector<std::uint8_t>> write_bufr_message(BufrMessage header, const CarriedOctets& carried,
                                                     const TableSet& tables, const Source& source,
                                                     ElementLookup& elements, SubsetPlan* plan = nullptr) {
    QV_ASSIGN(header.number_of_subsets, subsets_for_section3(source.subsets()));
    QV_ASSIGN(const std::vector<std::uint8_t> data,
              encode_section4(data_description(header), tables, source, elements, plan));
    return write_message(header, carried, data);
}

}  // namespace quorvel

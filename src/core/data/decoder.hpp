// Decoding section 4 of one message into values, subset after subset.
#pragma once

#include "bitstream/bit_reader.hpp"
#include "data/decoded_value.hpp"
#include "message/bufr_message.hpp"

namespace quorvel {

// Decodes the data of `message` (compressed or not) with `tables`.
Result<DecodedValues> decode_uncompressed_values(const BufrMessage& message, const TableSet& tables, Bytes data);

// The walk of one subset of uncompressed data.
Status decode_descriptor_values_inner(std::span<const std::uint32_t> descriptors, const TableSet& tables,
                                      BitReader& reader, ValueCodingState& state, DecodedValues& values);

// The walk of compressed data: one column of n values per value read.
Result<DecodedValues> decode_compressed_values(const BufrMessage& message, const TableSet& tables, BitReader& reader);

// Decodes the first message of a buffer that may hold several: the work of the
// decode entry functions once tables are at hand.
struct FirstMessage {
    BufrMessage message;
    Bytes section4;  // a view into the caller's buffer
};
Result<FirstMessage> first_message(Bytes buffer);

}  // namespace quorvel

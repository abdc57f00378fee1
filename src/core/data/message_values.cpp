/*
 * Runs the section 4 walk on a message's data with a DecodedValuesSink, then moves out the records
 * that sink collected.
 */
#include "data/message_values.hpp"

#include "data/decoder.hpp"

namespace quorvel {

Result<DecodedValues> decode_message_values(const BufrMessage& message, const TableSet& tables, Bytes data) {
    DecodedValuesSink sink(tables);
    QV_TRY(decode_section4(data_description(message), tables, data, sink));
    return std::move(sink.values);
}

}  // namespace quorvel

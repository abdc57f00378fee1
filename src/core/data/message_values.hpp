// One message's data decoded into DecodedValue records: the walk with the
// first sink, as the object path of the binding asks for it.
#pragma once

#include "data/decoded_value.hpp"
#include "message/bufr_message.hpp"

namespace quorvel {

// The DecodedValue records of a message's data, with code-table meanings.
Result<DecodedValues> decode_message_values(const BufrMessage& message, const TableSet& tables, Bytes data);

}  // namespace quorvel

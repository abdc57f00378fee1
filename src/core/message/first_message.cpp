/*
 * Frames the whole buffer, parses only its first message, and pairs that header with a view of the
 * message's section 4 data.
 */
#include "message/first_message.hpp"

namespace quorvel {

Result<FirstMessage> first_message(Bytes buffer) {
    QV_ASSIGN(const auto slices, split_messages(buffer));
    if (slices.empty()) return BufrError{error_kind::MissingMarker{}};
    const Bytes bytes = slice_bytes(buffer, slices.front());
    QV_ASSIGN(BufrMessage message, parse_message(bytes));
    const Bytes section4 = bytes.subspan(message.section4_data_offset, message.section4_data_length);
    return FirstMessage{std::move(message), section4};
}

}  // namespace quorvel

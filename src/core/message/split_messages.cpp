/*
 * Cuts a buffer into message slices with a strict scan and parses each slice as one edition-4
 * message, stopping at the first failure.
 */
#include "message/bufr_message.hpp"
#include "message/message_scanner.hpp"

namespace quorvel {

Result<std::vector<MessageSlice>> split_messages(Bytes buffer) {
    std::vector<MessageSlice> slices;
    MessageScanner scanner(buffer, ScanMode::strict);
    while (const std::optional<FoundMessage> m = scanner.next()) {
        // Strict scanning stops at the first bad frame anyway, so its error ends the split.
        if (m->frame_error) return *m->frame_error;
        slices.push_back({m->offset, m->length});
    }
    return slices;
}

Result<std::vector<BufrMessage>> parse_all_messages(Bytes buffer) {
    QV_ASSIGN(auto slices, split_messages(buffer));
    std::vector<BufrMessage> messages;
    messages.reserve(slices.size());
    for (const MessageSlice& slice : slices) {
        QV_ASSIGN(auto message, parse_message(slice_bytes(buffer, slice)));
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace quorvel

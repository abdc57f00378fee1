#include <cstring>
#include <string.h>

#include "message/bufr_message.hpp"

namespace quorvel {

namespace {

// Position of the next "BUFR" at or after `from`, or buffer.size() when none.
// glibc's memmem is vectorised, so junk between messages is skipped at memory speed.
std::size_t find_marker(Bytes buffer, std::size_t from) {
    if (from >= buffer.size()) return buffer.size();
    const void* hit = memmem(buffer.data() + from, buffer.size() - from, "BUFR", 4);
    if (hit == nullptr) return buffer.size();
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer.data());
}

}  // namespace

Result<std::vector<MessageSlice>> split_messages(Bytes buffer) {
    std::vector<MessageSlice> slices;
    const std::size_t length = buffer.size();
    std::size_t start = 0;
    while (length - start >= 4) {
        const std::size_t marker = find_marker(buffer, start);
        if (marker == length) break;
        if (length - marker < 8) return BufrError{error_kind::MessageTooShort{}};
        const std::size_t declared = (std::size_t{buffer[marker + 4]} << 16) |
                                     (std::size_t{buffer[marker + 5]} << 8) | buffer[marker + 6];
        if (declared == 0) return BufrError{error_kind::MessageTooShort{}};
        if (declared > length - marker) return BufrError{error_kind::TruncatedSection{0, marker}};
        slices.push_back({marker, declared});
        start = marker + declared;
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

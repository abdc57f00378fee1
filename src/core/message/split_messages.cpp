#include <algorithm>
#include <cstring>

#include "message/bufr_message.hpp"

namespace quorvel {

namespace {

// Position of the next "BUFR" at or after `from`, or buffer.size() when none.
// memchr is vectorised by every C library, so junk between messages is skipped
// at memory speed; each "B" it stops at is checked for the rest of the marker.
std::size_t find_marker(Bytes buffer, std::size_t from) {
    const std::uint8_t* const begin = buffer.data();
    const std::uint8_t* const end = begin + buffer.size();
    const std::uint8_t* at = begin + std::min(from, buffer.size());
    while (end - at >= 4) {
        const void* hit = std::memchr(at, 'B', static_cast<std::size_t>(end - at - 3));
        if (hit == nullptr) break;
        at = static_cast<const std::uint8_t*>(hit);
        if (at[1] == 'U' && at[2] == 'F' && at[3] == 'R') return static_cast<std::size_t>(at - begin);
        ++at;
    }
    return buffer.size();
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

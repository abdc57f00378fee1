#include "message/message_scanner.hpp"

#include <algorithm>
#include <cstring>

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

std::optional<FoundMessage> MessageScanner::next() {
    if (stopped_ || buffer_.size() - start_ < 4) return std::nullopt;
    const std::size_t marker = find_marker(buffer_, start_);
    if (marker == buffer_.size()) return std::nullopt;
    FoundMessage m;
    m.offset = marker;
    if (buffer_.size() - marker >= 8) {
        m.length = (std::size_t{buffer_[marker + 4]} << 16) | (std::size_t{buffer_[marker + 5]} << 8) |
                   buffer_[marker + 6];
        m.edition = buffer_[marker + 7];
    }
    m.frame_error = frame_error(marker, m.length);
    if (!m.frame_error) start_ = marker + m.length;
    else if (mode_ == ScanMode::tolerant) start_ = marker + 4;
    else stopped_ = true;
    return m;
}

std::optional<BufrError> MessageScanner::frame_error(std::size_t marker, std::size_t declared) const {
    const std::size_t available = buffer_.size() - marker;
    const bool tolerant = mode_ == ScanMode::tolerant;
    if (available < 8) return BufrError{error_kind::MessageTooShort{}};
    // Strict mode leaves a declared length of 1 to 7 to the parser of the message.
    if (declared == 0 || (tolerant && declared < 8)) return BufrError{error_kind::MessageTooShort{}};
    if (declared > available) return BufrError{error_kind::TruncatedSection{0, marker}};
    // Strict mode leaves the end marker to the parser, which checks it after the sections.
    if (tolerant && std::memcmp(buffer_.data() + marker + declared - 4, "7777", 4) != 0)
        return BufrError{error_kind::BadTerminator{}};
    return std::nullopt;
}

std::vector<FoundMessage> scan_messages(Bytes buffer, std::size_t source) {
    std::vector<FoundMessage> found;
    MessageScanner scanner(buffer, ScanMode::tolerant);
    while (std::optional<FoundMessage> m = scanner.next()) {
        m->source = source;
        found.push_back(std::move(*m));
    }
    return found;
}

}  // namespace quorvel

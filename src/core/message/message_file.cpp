/*
 * Parses a file as one message while reading at most one octet past the longest possible message;
 * a longer file's length mismatch is then given the file's full length.
 */
#include "message/message_file.hpp"

#include <algorithm>
#include <optional>

#include "platform/files.hpp"

namespace quorvel {

Result<BufrMessage> parse_message_file(const std::string& path) {
    InputFile file(path);
    FileBytes head;
    if (!file.failure().empty() || !file.read_into(head, longest_message + 1)) return io_error(file.failure());
    Result<BufrMessage> parsed = parse_message(head);
    // With longest_message + 1 octets the parse always fails, since no 3-octet declared length can
    // match, so only a length mismatch gets its actual length widened.
    if (head.size() <= longest_message || !parsed.error().is<error_kind::LengthMismatch>()) return parsed;
    // Longer than any message: the mismatch names the length of the whole file.
    std::uint64_t length = head.size();
    if (file.stated_size()) {
        length = std::max(length, *file.stated_size());
    } else {
        const std::optional<std::uint64_t> rest = file.skip_rest(unsized_file_limit - head.size());
        if (!rest) return io_error(file.failure().empty() ? file_too_large_text(unsized_file_limit) : file.failure());
        length += *rest;
    }
    std::get<error_kind::LengthMismatch>(parsed.error().payload).actual = static_cast<std::size_t>(length);
    return parsed;
}

}  // namespace quorvel

// A file read as exactly one message, with bounded memory whatever the file is.
#pragma once

#include <cstdint>
#include <string>

#include "message/bufr_message.hpp"

namespace quorvel {

// Section 0 gives a message's length in 3 octets, so no message is longer than this:
// the first this many octets of a file decide whether it holds exactly one.
inline constexpr std::uint64_t longest_message = (std::uint64_t{1} << 24) - 1;

// What parse_message says of the file's contents; a file that cannot be read gives
// the Io kind carrying the text of the failure. Reads at most longest_message + 1
// octets: a longer file cannot be one message, and a length mismatch then names the
// file's whole length (stated by a regular file, else counted without keeping the
// octets, up to unsized_file_limit).
Result<BufrMessage> parse_message_file(const std::string& path);

}  // namespace quorvel

// Parsers for the numeric fields of table files, and the quoted form of a
// text used in their messages and in reprs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/bufr_error.hpp"

namespace quorvel {

// A packed descriptor code: surrounding white space, then every leading and
// trailing double quote, are removed first. "bad descriptor code {text}: {reason}".
Result<std::uint32_t> parse_code(std::string_view text);

// Exact decimal fields, never trimmed: "bad i32 {text}: {reason}" and so on.
Result<std::int32_t> parse_i32(std::string_view text);
Result<std::int64_t> parse_i64(std::string_view text);
Result<std::uint16_t> parse_u16(std::string_view text);

// The raw value of a code table line: "bad code table key {text}: {reason}".
Result<std::uint64_t> parse_code_table_key(std::string_view text);

// The text between double quotes with backslash escapes for quotes, backslashes,
// \t \r \n \0, and \u{hex} for other non-printable characters and combining marks.
std::string quoted_form(std::string_view text);

// Unicode White_Space, and trimming of it at both ends of UTF-8 text.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);

// The next line of sequence.def or a code table that says something, cut off
// `text`: white space trimmed, blank lines and "#" comment lines passed over.
// Nothing once the text is used up.
std::optional<std::string_view> next_content_line(std::string_view& text);


}  // namespace quorvel

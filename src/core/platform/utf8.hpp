// UTF-8 validation of text read from files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Whether `text` is valid UTF-8; `valid_up_to` receives the length of the valid prefix.
bool is_valid_utf8(std::string_view text, std::size_t* valid_up_to = nullptr);

// The text with every invalid sequence replaced by U+FFFD, for display.
std::string utf8_lossy(std::string_view text);

}  // namespace quorvel

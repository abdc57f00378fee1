// Line splitting of the text table files.
#pragma once

#include <string_view>

namespace quorvel {

// Cuts the first line off `text` and gives it. Lines end at LF; a CR just
// before the LF (or at the very end of the text) belongs to the line end.
// Call while `text` is not empty: a final LF starts no further line.
inline std::string_view take_line(std::string_view& text) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace quorvel

// Character properties behind the quoted form of texts.
#pragma once

namespace quorvel {

bool is_printable(char32_t c);
bool is_grapheme_extend(char32_t c);

}  // namespace quorvel

/*
 * Answers two character properties by binary search over sorted, inclusive code point ranges from
 * an included table. A shortcut skips the search for ASCII printable characters and for code
 * points below 0x300.
 */
#include "tables/unicode_properties.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quorvel {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "tables/unicode_ranges.inc"

// upper_bound finds the first range starting after c. c lies inside a range only if the range
// before that one ends at or after c, which relies on the table being sorted by first.
template <std::size_t N>
bool in_ranges(const CodePointRange (&table)[N], char32_t c) {
    const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                      [](char32_t value, const CodePointRange& r) { return value < r.first; });
    return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace

bool is_printable(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return true;  // the common case, without a search
    return !in_ranges(non_printable_ranges, c);
}

bool is_grapheme_extend(char32_t c) {
    if (c < 0x300) return false;
    return in_ranges(grapheme_extend_ranges, c);
}

}  // namespace quorvel

#include "data/coding_state.hpp"

namespace quorvel {

// Entry i of the bitmap refers to the element read i places after the start of
// the run of elements that precedes the bitmap (anchor - bitmap length).
Result<const ElementDefinition*> next_bitmap_element(ValueCodingState& state) {
    const std::size_t length = state.bitmap.size();
    if (length == 0 || state.bitmap_cursor >= length) return static_cast<const ElementDefinition*>(nullptr);
    const std::size_t start = state.bitmap_anchor >= length ? state.bitmap_anchor - length : 0;
    for (std::size_t i = state.bitmap_cursor; i < length; ++i) {
        state.bitmap_cursor = i + 1;
        if (state.bitmap[i] == 1) continue;  // 1: no data for this element
        const std::size_t h = start + i;
        if (h < state.history.size()) return state.history[h];
        return bitmap_outside_history();
    }
    return static_cast<const ElementDefinition*>(nullptr);
}

}  // namespace quorvel

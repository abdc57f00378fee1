// Data description operators (2 XX YYY): how each changes the coding state and
// what, if anything, it leaves in the output. Shared by both walks.
#pragma once

#include <cstdint>

#include "data/coding_state.hpp"

namespace quorvel {

// What the walk does after an operator has changed the state.
enum class OperatorAction {
    none,               // nothing more
    marker,             // append a marker value (a column of them in compressed data)
    marked_value,       // read the next element the bitmap marks present
    difference_value,   // the same, as a 2 25 255 difference
    signify_character,  // 2 05 YYY: read YYY characters
};

// Applies operator `code` to the state. Fails for operators whose data cannot be placed.
Result<OperatorAction> apply_operator(std::uint32_t code, ValueCodingState& state);

// Called before element `code` is read: whether it is an entry of the bitmap being
// defined (otherwise it goes into the history). A data-present indicator right after
// 2 22/23/24/25/32 000 starts a bitmap of its own, as one after 2 36 000 does; any
// other element ends the bitmap being defined.
bool is_bitmap_entry(ValueCodingState& state, std::uint32_t code);

// 0 31 031, the data-present indicator: the one element a bitmap is made of.
inline bool is_bitmap_indicator(std::uint32_t code) { return code == 31031; }

// A bitmap-marked value is being read: the bitmap, if one was being defined, is complete.
void end_bitmap_definition(ValueCodingState& state);

}  // namespace quorvel

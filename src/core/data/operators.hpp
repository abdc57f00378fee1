// Data description operators (2 XX YYY): how each changes the coding state and
// what, if anything, it leaves in the output. Shared by both walks.
#pragma once

#include <cstdint>

#include "data/decoded_value.hpp"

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

}  // namespace quorvel

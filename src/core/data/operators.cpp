#include "data/operators.hpp"

#include "descriptor/descriptor.hpp"

namespace quorvel {

namespace {

void start_bitmap(ValueCodingState& s) {
    s.collecting_bitmap = true;
    s.bitmap.clear();
    s.bitmap_cursor = 0;
    s.bitmap_anchor = s.history.size();
}

void cancel_bitmap(ValueCodingState& s) {
    s.bitmap.clear();
    s.bitmap_cursor = 0;
    s.bitmap_anchor = 0;
}

std::int64_t wrapping_power_of_ten(std::uint8_t y) {
    std::uint64_t p = 1;
    for (unsigned i = 0; i < y; ++i) p *= 10;
    return static_cast<std::int64_t>(p);
}

}  // namespace

Result<OperatorAction> apply_operator(std::uint32_t code, ValueCodingState& s) {
    const Descriptor d = split_code(code);
    const std::uint8_t y = d.y;
    switch (d.x) {
        case 1:  // change data width
            s.width_change = y == 0 ? 0 : y - 128;
            return OperatorAction::none;
        case 2:  // change scale
            s.scale_change = y == 0 ? 0 : y - 128;
            return OperatorAction::none;
        case 3:  // change reference values: 2 03 YYY defines, 2 03 255 ends the definition, 2 03 000 cancels
            if (y == 0) {
                s.changed_references.clear();
                s.reference_definition_width = 0;
            } else {
                s.reference_definition_width = y == 255 ? 0 : y;
            }
            return OperatorAction::none;
        case 4:  // add associated field
            s.associated_width = y;
            return OperatorAction::none;
        case 5:  // signify character
            return OperatorAction::signify_character;
        case 6:  // data width of the next (local) element
            s.width_override = y;
            return OperatorAction::none;
        case 7:  // increase scale, reference value and data width
            if (y == 0) {
                s.width_change = 0;
                s.scale_change = 0;
                s.reference_multiplier = 1;
            } else {
                s.scale_change = y;
                s.width_change = (10 * y + 2) / 3;
                s.reference_multiplier = wrapping_power_of_ten(y);
            }
            return OperatorAction::none;
        case 8:  // change the width of text fields
            if (y == 0) s.text_width.reset();
            else s.text_width = static_cast<std::uint16_t>(y * 8);
            return OperatorAction::none;
        case 21:  // data not present: its effect on the following data is not settled among decoders
            return unsupported_operator(code);
        case 22: case 36: case 62:  // quality information, bitmap definition, bitmap cancellation marker
            if (y != 0) return OperatorAction::none;
            if (d.x == 36) start_bitmap(s);
            return OperatorAction::marker;
        case 23: case 24: case 25: case 32:  // substituted, first-order statistics, difference, replaced
            if (y != 255) return OperatorAction::marker;
            return d.x == 25 ? OperatorAction::difference_value : OperatorAction::marked_value;
        case 35:  // cancel backward data reference
            if (y == 0) cancel_bitmap(s);
            return OperatorAction::marker;
        case 37:  // use the defined bitmap again (000) or cancel it
            if (y == 0) s.bitmap_cursor = 0;
            else cancel_bitmap(s);
            return OperatorAction::marker;
        case 26: case 27: case 29: case 30: case 31: case 33: case 34:
        case 38: case 39: case 40: case 41: case 42:
            return OperatorAction::marker;
        default:
            return OperatorAction::none;
    }
}

}  // namespace quorvel

#include "data/operators.hpp"

#include "descriptor/descriptor.hpp"

namespace quorvel {

namespace {

void start_bitmap(ValueCodingState& s, std::size_t anchor) {
    s.collecting_bitmap = true;
    s.bitmap_may_follow = false;
    s.bitmap.clear();
    s.bitmap_cursor = 0;
    s.bitmap_anchor = anchor;
}

void cancel_bitmap(ValueCodingState& s) {
    s.bitmap.clear();
    s.bitmap_cursor = 0;
    s.bitmap_anchor = 0;
}

// 2 22/23/24/25/32 000: the data-present indicators that may come next form a bitmap
// over the elements before the first such operator.
void expect_bitmap(ValueCodingState& s) {
    if (!s.reference_end) s.reference_end = s.history.size();
    s.bitmap_may_follow = true;
}

// 2 35 000: later bitmaps refer to the elements read from here on.
void cancel_backward_reference(ValueCodingState& s) {
    cancel_bitmap(s);
    s.reference_end.reset();
    s.bitmap_may_follow = false;
}

std::int64_t wrapping_power_of_ten(std::uint8_t y) {
    std::uint64_t p = 1;
    for (unsigned i = 0; i < y; ++i) p *= 10;
    return static_cast<std::int64_t>(p);
}

}  // namespace

bool is_bitmap_entry(ValueCodingState& s, std::uint32_t code) {
    if (!is_bitmap_indicator(code)) {
        end_bitmap_definition(s);
        return false;
    }
    if (!s.collecting_bitmap && s.bitmap_may_follow) start_bitmap(s, *s.reference_end);
    return s.collecting_bitmap;
}

void end_bitmap_definition(ValueCodingState& s) {
    s.collecting_bitmap = false;
    s.bitmap_may_follow = false;
}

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
            if (d.x == 22) expect_bitmap(s);
            if (d.x == 36) start_bitmap(s, s.history.size());
            return OperatorAction::marker;
        case 23: case 24: case 25: case 32:  // substituted, first-order statistics, difference, replaced
            if (y == 0) expect_bitmap(s);
            if (y != 255) return OperatorAction::marker;
            return d.x == 25 ? OperatorAction::difference_value : OperatorAction::marked_value;
        case 35:  // cancel backward data reference
            if (y == 0) cancel_backward_reference(s);
            return OperatorAction::marker;
        case 37:  // use the defined bitmap again (000) or cancel it; either way no new one follows
            s.bitmap_may_follow = false;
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

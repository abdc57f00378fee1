// The state one descriptor walk carries from value to value: what operators
// changed, the data-present bitmap and the elements read so far. Readers,
// operators and walks share it; no sink needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "error/bufr_error.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// The mutable state of one walk: what operators changed, the data-present
// bitmap, the elements read so far, and the text counters.
struct ValueCodingState {
    std::vector<std::uint8_t> bitmap;                 // data-present indicators read under 2 36 000
    std::vector<const ElementDefinition*> history;    // elements read, in order (entries of the TableSet)
    std::int64_t reference_multiplier = 1;            // 2 07 YYY: factor on every Table B reference
    std::size_t bitmap_cursor = 0;                    // next bitmap entry to examine
    std::size_t bitmap_anchor = 0;                    // history length when the bitmap was defined
    // Where the run of elements that bitmaps refer back to ends: set by the first quality,
    // substitution, statistics or replacement operator (2 22/23/24/25/32 000) and kept for
    // every later bitmap until 2 35 000 cancels the backward reference.
    std::optional<std::size_t> reference_end;
    std::uint64_t text_count = 0;                     // text values read (uncompressed)
    std::uint64_t text_column_count = 0;              // text columns read (compressed)
    std::optional<std::uint16_t> width_override;      // 2 06 YYY: width of the next element only
    std::optional<std::uint16_t> text_width;          // 2 08 YYY: width of text elements
    std::int32_t width_change = 0;                    // 2 01 YYY, 2 07 YYY: bits added to numeric widths
    std::int32_t scale_change = 0;                    // 2 02 YYY, 2 07 YYY: added to scales
    bool collecting_bitmap = false;                   // 0 31 031 values go to the bitmap
    bool bitmap_may_follow = false;                   // after 2 22/23/24/25/32 000, until another element
    std::uint8_t associated_width = 0;                // 2 04 YYY: associated field bits before elements
    std::uint16_t reference_definition_width = 0;     // 2 03 YYY: elements define references (0: off)
    std::unordered_map<std::uint32_t, std::int64_t> changed_references;  // 2 03 YYY ... 2 03 255

    explicit ValueCodingState(std::uint64_t texts_so_far = 0) : text_count(texts_so_far) {}

    // The state a new subset starts with; the lists keep their memory, since
    // every subset fills them again.
    void start_subset(std::uint64_t texts_so_far) {
        std::vector<std::uint8_t> kept_bitmap = std::move(bitmap);
        std::vector<const ElementDefinition*> kept_history = std::move(history);
        *this = ValueCodingState(texts_so_far);
        bitmap = std::move(kept_bitmap);
        bitmap.clear();
        history = std::move(kept_history);
        history.clear();
    }
};

// The next element the bitmap marks present, or null when there is none.
Result<const ElementDefinition*> next_bitmap_element(ValueCodingState& state);

}  // namespace quorvel

// Decoded values of section 4 and the state one descriptor walk carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/bufr_error.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// One value read from section 4, or a marker the walk inserts. Texts live in the
// DecodedValues that holds the record, so that records stay small and a text
// shared by many subsets is stored once.
struct DecodedValue {
    static constexpr std::uint32_t no_text = UINT32_MAX;

    std::uint32_t descriptor = 0;       // element code; operator code of a marker; 999999
    std::uint32_t raw_text = no_text;   // index into DecodedValues::texts, or no_text
    const std::string* name = nullptr;  // element name in the TableSet, or a fixed name
    std::optional<double> raw_value;    // scaled value, or text index x 1000 + width in bytes
    std::optional<std::uint64_t> raw;   // the unscaled integer read from the stream
    const std::string* raw_meaning = nullptr;  // code-table text in the TableSet, or null
};

// Fixed names of records that are not Table B elements.
const std::string& associated_field_name();  // "associatedField"
const std::string& operator_name();          // "operator"
const std::string& signify_character_name(); // "signifyCharacter"

// The records of one decoded message in subset order: every value of subset 1,
// then subset 2, and so on. Compressed data is kept column by column instead
// (each column holds one value per subset, or one value shared by every subset
// when the column has no increments) and read back in subset order.
class DecodedValues {
public:
    struct Column {
        std::size_t first = 0;  // index of the column's first cell
        bool uniform = false;   // one cell stands for every subset
    };

    std::vector<DecodedValue> cells;
    std::vector<std::string> texts;
    std::vector<Column> columns;   // compressed data only
    std::size_t subsets = 0;       // compressed data only: values per column

    bool by_column() const { return subsets_by_column_; }
    void store_by_column(std::size_t n) {
        subsets_by_column_ = true;
        subsets = n;
    }

    std::size_t size() const { return subsets_by_column_ ? columns.size() * subsets : cells.size(); }
    const DecodedValue& operator[](std::size_t i) const {
        if (!subsets_by_column_) return cells[i];
        const Column& c = columns[i % columns.size()];
        return cells[c.first + (c.uniform ? 0 : i / columns.size())];
    }
    const std::string* text_of(const DecodedValue& v) const {
        return v.raw_text == DecodedValue::no_text ? nullptr : &texts[v.raw_text];
    }
    // Values the call has produced so far, for the budget.
    std::size_t produced() const { return produced_; }
    void count_produced(std::size_t more) { produced_ += more; }

private:
    bool subsets_by_column_ = false;
    std::size_t produced_ = 0;
};

// The mutable state of one walk: what operators changed, the data-present
// bitmap, the elements read so far, and the text counters.
struct ValueCodingState {
    std::vector<std::uint8_t> bitmap;                 // data-present indicators read under 2 36 000
    std::vector<const ElementDefinition*> history;    // elements read, in order (entries of the TableSet)
    std::int64_t reference_multiplier = 1;            // 2 07 YYY: factor on every Table B reference
    std::size_t bitmap_cursor = 0;                    // next bitmap entry to examine
    std::size_t bitmap_anchor = 0;                    // history length when the bitmap was defined
    std::uint64_t text_count = 0;                     // text values read (uncompressed)
    std::uint64_t text_column_count = 0;              // text columns read (compressed)
    std::optional<std::uint16_t> width_override;      // 2 06 YYY: width of the next element only
    std::optional<std::uint16_t> text_width;          // 2 08 YYY: width of text elements
    std::int32_t width_change = 0;                    // 2 01 YYY, 2 07 YYY: bits added to numeric widths
    std::int32_t scale_change = 0;                    // 2 02 YYY, 2 07 YYY: added to scales
    bool collecting_bitmap = false;                   // 2 36 000: 0 31 031 values go to the bitmap
    std::uint8_t associated_width = 0;                // 2 04 YYY: associated field bits before elements
    std::uint16_t reference_definition_width = 0;     // 2 03 YYY: elements define references (0: off)
    std::unordered_map<std::uint32_t, std::int64_t> changed_references;  // 2 03 YYY ... 2 03 255

    explicit ValueCodingState(std::uint64_t texts_so_far = 0) : text_count(texts_so_far) {}
};

// The next element the bitmap marks present, or null when there is none.
Result<const ElementDefinition*> next_bitmap_element(ValueCodingState& state);

}  // namespace quorvel

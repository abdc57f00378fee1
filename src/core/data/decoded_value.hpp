// Decoded values of section 4 and the state one descriptor walk carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/bufr_error.hpp"
#include "data/value_sink.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// One value read from section 4, or a marker the walk inserts. Texts live in the
// DecodedValues that holds the record, so that records stay small and a text
// shared by many subsets is stored once.
struct DecodedValue {
    static constexpr std::uint32_t no_text = quorvel::no_text;

    std::uint32_t descriptor = 0;       // element code; operator code of a marker; 999999
    std::uint32_t raw_text = no_text;   // index into DecodedValues::texts, or no_text
    const std::string* name = nullptr;  // element name in the TableSet, or a fixed name
    std::optional<double> raw_value;    // scaled value, or text ordinal x 1000 + width in octets
    std::optional<std::uint64_t> raw;   // the unscaled integer read from the stream
    const std::string* raw_meaning = nullptr;  // code-table text in the TableSet, or null
};

// Fixed names of records that are not Table B elements.
const std::string& associated_field_name();  // "associatedField"
const std::string& operator_name();          // "operator"
const std::string& signify_character_name(); // "signifyCharacter"

// Where the value of subset s in a compressed column lies among the column cells:
// a column without increments keeps one cell for every subset.
struct ColumnCells {
    std::size_t first = 0;  // index of the column's first cell
    bool uniform = false;   // one cell stands for every subset

    std::size_t cell_of(std::size_t subset) const { return first + (uniform ? 0 : subset); }
};

// The records of one decoded message in subset order: every value of subset 1,
// then subset 2, and so on. Compressed data is kept column by column instead
// (each column holds one value per subset, or one value shared by every subset
// when the column has no increments) and read back in subset order.
class DecodedValues {
public:
    std::vector<DecodedValue> cells;
    std::vector<std::string> texts;
    std::vector<ColumnCells> columns;      // compressed data only
    std::vector<std::size_t> subset_starts;  // index of each subset's first value

    bool by_column() const { return by_column_; }
    std::size_t subsets() const { return subset_starts.size(); }

    std::size_t size() const { return by_column_ ? columns.size() * subsets() : cells.size(); }
    // Value i in subset order.
    const DecodedValue& operator[](std::size_t i) const {
        if (!by_column_) return cells[i];
        return at(i / columns.size(), i % columns.size());
    }
    // Compressed data: the value of `subset` in column `column`.
    const DecodedValue& at(std::size_t subset, std::size_t column) const {
        return cells[columns[column].cell_of(subset)];
    }
    const std::string* text_of(const DecodedValue& v) const {
        return v.raw_text == DecodedValue::no_text ? nullptr : &texts[v.raw_text];
    }

    // Compressed data: every subset has one value per column.
    void finish_columns(std::size_t subsets) {
        by_column_ = true;
        subset_starts.resize(subsets);
        for (std::size_t s = 0; s < subsets; ++s) subset_starts[s] = s * columns.size();
    }

private:
    bool by_column_ = false;
};

// The sink that keeps DecodedValue records, with their code-table meanings.
class DecodedValuesSink {
public:
    explicit DecodedValuesSink(const TableSet& tables) : meanings_(tables) {}

    std::uint32_t store_text(std::string_view text) {
        values.texts.emplace_back(text);
        return static_cast<std::uint32_t>(values.texts.size() - 1);
    }
    void begin_subset() { values.subset_starts.push_back(values.cells.size()); }
    void put(const ReadValue& v) { fill(values.cells.emplace_back(), v); }
    void put_uniform_column(const ReadValue& v) {
        values.columns.push_back({values.cells.size(), true});
        fill(values.cells.emplace_back(), v);
    }
    void begin_column(const ReadValue&) { values.columns.push_back({values.cells.size(), false}); }
    void put_cell(const ReadValue& v) { fill(values.cells.emplace_back(), v); }
    void end_columns(std::size_t subsets) { values.finish_columns(subsets); }

    DecodedValues values;

private:
    // Fills a record in place: records are appended by the million.
    void fill(DecodedValue& d, const ReadValue& v) {
        d.descriptor = v.descriptor;
        d.raw_text = v.text;
        d.name = v.name;
        d.raw = v.raw;
        d.raw_value = v.is_text() ? std::optional<double>(text_number(v)) : v.value;
        d.raw_meaning = meanings_.of(v);
    }

    CodeMeanings meanings_;
};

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

// The first sink: one DecodedValue record per value, with its code-table meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/value_sink.hpp"
#include "error/bufr_error.hpp"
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

// Where the value of subset s in a compressed column lies among the column cells:
// a column without increments keeps one cell for every subset.
struct ColumnCells {
    std::size_t first = 0;  // index of the column's first cell
    bool uniform = false;   // one cell stands for every subset

    std::size_t cell_of(std::size_t subset) const { return first + (uniform ? 0 : subset); }
};

// A 2 03 YYY new reference value the walk met: not a value of the data, but
// what a writer needs to write the message back.
struct NewReference {
    std::size_t subset = 0;  // uncompressed: the subset that defined it; compressed: 0
    std::uint32_t element = 0;
    std::int64_t value = 0;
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
    std::vector<NewReference> new_references;  // in the order the walk met them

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
    void new_reference(std::uint32_t element, std::int64_t value) {
        const std::size_t subset = values.subset_starts.empty() ? 0 : values.subset_starts.size() - 1;
        values.new_references.push_back({subset, element, value});
    }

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

}  // namespace quorvel

// The second sink: plain arrays, one row per value, subset after subset; the
// package's engine hands them to numpy without making an object per value.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/decoded_value.hpp"
#include "data/value_sink.hpp"

namespace quorvel {

struct ValueColumns {
    static constexpr std::int32_t no_text_index = -1;

    std::vector<std::uint32_t> descriptor;               // element or operator code; 999999 associated
    std::vector<std::uint8_t> kind;                      // a ValueKind
    std::vector<std::uint8_t> missing;                   // 1 when the value is missing
    std::vector<double> value;                           // NaN when missing or not a number
    std::vector<std::uint64_t> raw;                      // the integer read; 0 for texts
    std::vector<std::int32_t> text;                      // index into text_offsets, or -1
    std::vector<const ElementDefinition*> element;       // Table B entry, or null
    std::vector<std::uint64_t> subset_starts;            // row of each subset's first value
    std::string text_data;                               // every text, one after another
    std::vector<std::uint64_t> text_offsets{0};          // text i is text_data[offsets[i], offsets[i+1])

    std::size_t size() const { return descriptor.size(); }
    std::size_t texts() const { return text_offsets.size() - 1; }
    std::string_view text_at(std::size_t i) const {
        return std::string_view(text_data).substr(text_offsets[i], text_offsets[i + 1] - text_offsets[i]);
    }

    void append(const ReadValue& v, std::int32_t text_index) {
        descriptor.push_back(v.descriptor);
        kind.push_back(static_cast<std::uint8_t>(v.kind));
        missing.push_back(v.missing() ? 1 : 0);
        value.push_back(v.value ? *v.value : std::numeric_limits<double>::quiet_NaN());
        raw.push_back(v.raw ? *v.raw : 0);
        text.push_back(text_index);
        element.push_back(v.element);
    }
    std::uint32_t add_text(std::string_view t) {
        text_data.append(t);
        text_offsets.push_back(text_data.size());
        return static_cast<std::uint32_t>(texts() - 1);
    }
    // Appends `other` after this one's rows (texts and subsets renumbered).
    void append_columns(const ValueColumns& other);

    // How far the columns reach, to go back to when a message fails half-way.
    struct Mark {
        std::size_t rows = 0;
        std::size_t subsets = 0;
        std::size_t texts = 0;
    };
    Mark mark() const { return {size(), subset_starts.size(), this->texts()}; }
    void roll_back(const Mark& m);
};

// Which values a caller wants, by label: the Table B values (elements and texts)
// whose entry's key or six-digit code is one of `labels`, and those without an
// entry; operators and associated fields are not wanted. The answer is worked
// out once per Table B entry; one ElementLabels belongs to one thread.
class ElementLabels {
public:
    explicit ElementLabels(const std::unordered_set<std::string>& labels) : labels_(labels) {}
    bool wanted(const ReadValue& v);

private:
    const std::unordered_set<std::string>& labels_;
    std::unordered_map<const ElementDefinition*, bool> known_;
};

// Fills ValueColumns. Compressed data arrives column by column and is kept as
// cells until the walk is over, then laid out subset after subset. With
// `only`, values it does not want are not kept.
class ValueColumnsSink {
public:
    explicit ValueColumnsSink(ValueColumns& out, ElementLabels* only = nullptr) : out_(out), only_(only) {}

    std::uint32_t store_text(std::string_view text) { return out_.add_text(text); }
    void begin_subset() { out_.subset_starts.push_back(out_.size()); }
    void put(const ReadValue& v) {
        if (only_ == nullptr || only_->wanted(v)) out_.append(v, text_index(v));
    }
    void put_uniform_column(const ReadValue& v) {
        columns_.push_back({cells_.size(), true});
        cells_.push_back(v);
    }
    void begin_column() { columns_.push_back({cells_.size(), false}); }
    void put_cell(const ReadValue& v) { cells_.push_back(v); }
    void end_columns(std::size_t subsets) {
        for (std::size_t s = 0; s < subsets; ++s) {
            out_.subset_starts.push_back(out_.size());
            for (const ColumnCells& column : columns_) put(cells_[column.cell_of(s)]);
        }
        cells_.clear();
        columns_.clear();
    }

private:
    static std::int32_t text_index(const ReadValue& v) {
        return v.text == no_text ? ValueColumns::no_text_index : static_cast<std::int32_t>(v.text);
    }

    ValueColumns& out_;
    ElementLabels* only_;
    std::vector<ReadValue> cells_;
    std::vector<ColumnCells> columns_;
};

}  // namespace quorvel

// The sink of the batch engine: fills value columns, one message after
// another, gathering the code-table meanings met and keeping only the values
// asked for.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/row_staging.hpp"
#include "batch/value_columns.hpp"
#include "data/value_sink.hpp"

namespace quorvel {

// A code- or flag-table meaning met in the columns: the raw value of a numbered element.
struct CodeMeaning {
    std::int32_t element = 0;
    std::uint64_t raw = 0;
    std::string meaning;
};

// The distinct (element, raw value) pairs with a code-table meaning, gathered as
// values are kept. A message that fails takes back the pairs it added: its
// element numbers are taken back too, and may be given to other entries.
class CodeMeaningsFound {
public:
    // A value of numbered element `element`, whose entry and code or flag table `entry` gives.
    void note(std::int32_t element, const ElementEntry& entry, std::uint64_t raw);
    void message_done() {
        message_keys_.clear();
        message_first_found_ = found.size();
    }
    void drop_unfinished_message();

    std::vector<CodeMeaning> found;

    static constexpr std::uint64_t keyed_raws = std::uint64_t{1} << 40;  // raws above are not deduplicated

private:
    std::unordered_set<std::uint64_t> seen_;     // element << 40 | raw
    std::vector<std::uint64_t> message_keys_;    // added to seen_ by the current message
    std::size_t message_first_found_ = 0;
};

// The values the columns keep: every value, or the Table B values only
// (elements and texts: what a table of one column per element is made of), of
// every entry or only of some labels (keys or six-digit codes).
struct KeptValues {
    bool table_b_only = false;
    const std::unordered_set<std::string>* labels = nullptr;  // null: every entry
    bool replication_marks = false;  // and where each replication begins and ends
    bool meanings = true;            // and the code- and flag-table meanings of the values met

    static KeptValues every_value() { return {}; }
    static KeptValues table_b() { return {true, nullptr}; }
    static KeptValues of_labels(const std::unordered_set<std::string>& labels) { return {true, &labels}; }
};

// Which Table B values a caller wants: those whose entry's key or six-digit
// code is one of `labels` (every entry without labels), and those without an
// entry; operators and associated fields are not wanted. The answer is worked
// out once per Table B entry; one ElementLabels belongs to one thread.
class ElementLabels {
public:
    explicit ElementLabels(const std::unordered_set<std::string>* labels) : labels_(labels) {}
    bool wanted(const ReadValue& v) {
        if (v.kind != ValueKind::element && v.kind != ValueKind::text) return false;
        return v.element == nullptr || wanted(*v.element);
    }
    // Whether the values of a Table B entry are wanted.
    bool wanted(const ElementDefinition& element) {
        Slot& slot = cache_[entry_slot<cache_bits>(&element)];
        if (slot.element != &element) slot = {&element, wanted_entry(element)};
        return slot.wanted;
    }

private:
    bool wanted_entry(const ElementDefinition& element);

    // A direct-mapped cache in front of the map, as in ElementNumbers.
    static constexpr unsigned cache_bits = 10;
    struct Slot {
        const ElementDefinition* element = nullptr;
        bool wanted = false;
    };
    std::array<Slot, std::size_t{1} << cache_bits> cache_{};
    const std::unordered_set<std::string>* labels_;
    std::unordered_map<const ElementDefinition*, bool> known_;
};

// Fills ValueColumns, one message after another (`next_message` before each).
// Compressed data arrives column by column; a column's descriptor, kind and
// element are kept once and each subset's value as a small cell, until the walk
// is over and the rows are laid out subset after subset. With `only`, values it
// does not want are not kept. With `later`, the rows of compressed messages are
// counted (with their subsets and texts) but left for the caller to lay out.
class ValueColumnsSink {
public:
    explicit ValueColumnsSink(ValueColumns& out, ElementLabels* only = nullptr, RowsToLayOut* later = nullptr)
        : out_(out), only_(only), later_(later) {}

    // The next message is read with `tables` (Table B entries are numbered with
    // them); what a failed message left is dropped.
    void next_message(const TableSet& tables) {
        tables_ = &tables;
        drop_unfinished_message();
        uniform_places_.clear();
    }
    // Of a compressed message read since next_message(), per place of a
    // subset's rows: 1 where one value stands for every subset. Empty for
    // data that is not compressed.
    const std::vector<std::uint8_t>& uniform_places() const { return uniform_places_; }
    // The message read since next_message() is kept.
    void end_message() { meanings_.message_done(); }
    // Drops what a message that failed left (cells, meanings, rows to lay out):
    // its rows were taken back from the columns.
    void drop_unfinished_message() {
        message_.clear();
        column_marks_.clear();
        meanings_.drop_unfinished_message();
        if (later_ != nullptr) later_->drop_from_row(out_.size());
    }
    CodeMeaningsFound& meanings() { return meanings_; }
    // Where replications begin and end is kept too (ValueColumns::replication_marks).
    void keep_replication_marks() { replication_marks_ = true; }
    // The meanings of the values are not looked for: a caller that shows none
    // (a wide table, a check of written messages) does not pay a set lookup
    // for every coded value.
    void leave_meanings() { meanings_wanted_ = false; }

    std::uint32_t store_text(std::string_view text) { return out_.add_text(text); }
    bool keeps(const ElementDefinition& element) { return only_ == nullptr || only_->wanted(element); }
    void begin_subset() { out_.subset_starts.push_back(out_.size()); }
    // How many bits of section 4 the last message's descriptors read.
    void data_end(std::size_t bits_read) { data_bits_ = bits_read; }
    std::size_t data_bits() const { return data_bits_; }
    void put(const ReadValue& v) {
        if (only_ != nullptr && !only_->wanted(v)) return drop(v);
        const std::int32_t element = out_.elements.number_of(v.element, tables_);
        const Cell cell = cell_of(v);
        out_.append(v.descriptor, v.kind, element, cell);
        note_meaning(element, cell);
    }
    void put_uniform_column(const ReadValue& v) {
        begin_column(v);
        message_.columns.back().uniform = true;
        put_cell(v);
    }
    void begin_column(const ReadValue& column) {
        const bool wanted = only_ == nullptr || only_->wanted(column);
        message_.columns.push_back({column.descriptor, column.kind, out_.elements.number_of(column.element, tables_),
                                    message_.cells.size(), false, wanted, false});
    }
    // A numeric column kept as its subsets' increments (see CompressedRows):
    // room for them, or null when they are not kept (the column is not wanted,
    // or R0 marks every subset missing).
    std::uint64_t* stage_increments(const ReadValue& column, const CompressedNumbers& numbers, std::size_t subsets) {
        begin_column(column);
        Column& c = message_.columns.back();
        if (!c.wanted) return nullptr;
        if (numbers.all_missing) {
            // R0 marks every subset missing: one cell stands for them all.
            ReadValue missing = column;
            missing.raw = numbers.base;
            missing.value.reset();
            c.uniform = true;
            put_cell(missing);
            return nullptr;
        }
        c.increments = true;
        c.numbers = numbers;
        c.first = message_.increments.size();
        message_.increments.resize(c.first + subsets);
        return message_.increments.data() + c.first;
    }
    void put_cell(const ReadValue& v) {
        Column& column = message_.columns.back();
        if (!column.wanted) return drop(v);
        message_.cells.push_back(cell_of(v));
        column.texts = column.texts || v.text != no_text;
    }
    void end_columns(std::size_t subsets);
    // A replication begins (ends false) or ends here: before the next value of
    // the subset, or of compressed data before the next column.
    void subset_replication(bool ends) {
        if (replication_marks_) out_.add_replication_mark(out_.size(), ends);
    }
    void column_replication(bool ends) {
        if (replication_marks_) column_marks_.push_back({message_.columns.size(), ends});
    }

private:
    using Cell = ValueColumns::Cell;
    using Column = CompressedRows::Column;

    // A value not kept: its text, stored just before, is taken back.
    void drop(const ReadValue& v) { out_.take_back_text(v.text); }
    void note_meaning(std::int32_t element, const Cell& cell) {
        if (!meanings_wanted_ || element == ValueColumns::no_element || cell.missing) return;
        const ElementEntry& entry = out_.elements.entries()[static_cast<std::size_t>(element)];
        if (entry.code_table != nullptr) meanings_.note(element, entry, cell.raw);
    }
    void note_column_meanings();
    void add_subsets_and_text_rows(const std::vector<std::size_t>& mark_places);
    std::vector<std::size_t> wanted_places_of_marks() const;
    static Cell cell_of(const ReadValue& v) {
        return {v.value ? *v.value : std::numeric_limits<double>::quiet_NaN(), v.raw ? *v.raw : 0,
                v.text == no_text ? ValueColumns::no_text_index : static_cast<std::int32_t>(v.text),
                static_cast<std::uint8_t>(v.missing() ? 1 : 0)};
    }
    ValueColumns& out_;
    const TableSet* tables_ = nullptr;
    ElementLabels* only_;
    RowsToLayOut* later_;
    CompressedRows message_;  // the compressed message being read
    CodeMeaningsFound meanings_;
    bool meanings_wanted_ = true;
    bool replication_marks_ = false;
    std::size_t data_bits_ = 0;
    std::vector<std::uint8_t> uniform_places_;
    struct ColumnMark {
        std::size_t column;  // the mark stands before this column of message_
        bool ends;
    };
    std::vector<ColumnMark> column_marks_;  // of the compressed message being read
};

}  // namespace quorvel

// The second sink: plain arrays, one row per value, subset after subset; the
// package's engine hands them to numpy without making an object per value.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/value_sink.hpp"
#include "platform/large_arrays.hpp"

namespace quorvel {

// A Table B entry the columns refer to, with the tables it came from and, for
// an element of a code table, that table (flag tables are keyed by bit, not by value).
struct ElementEntry {
    const ElementDefinition* element = nullptr;
    const TableSet* tables = nullptr;
    const CodeTable* code_table = nullptr;
};

// The slot of a Table B entry in a direct-mapped cache of 2^bits slots. Entries
// are scattered nodes of a map: their addresses are mixed (Fibonacci hashing)
// rather than cut, whose low bits alone collide often.
template <unsigned bits>
std::size_t entry_slot(const ElementDefinition* element) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(element) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// The Table B entries met, numbered from 0 in order of first use.
class ElementNumbers {
public:
    static constexpr std::int32_t none = -1;

    std::int32_t number_of(const ElementDefinition* element, const TableSet* tables) {
        if (element == nullptr) return none;
        Slot& slot = cache_[entry_slot<cache_bits>(element)];
        if (slot.element != element) slot = {element, number_by_map(element, tables)};
        return slot.number;
    }
    // The number of an entry already numbered, or none.
    std::int32_t find(const ElementDefinition* element) const {
        const auto at = numbers_.find(element);
        return at == numbers_.end() ? none : at->second;
    }
    const std::vector<ElementEntry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    // Forgets the entries numbered `count` and above.
    void roll_back(std::size_t count);

private:
    std::int32_t number_by_map(const ElementDefinition* element, const TableSet* tables);

    // A direct-mapped cache in front of the map: a message uses a hundred or so
    // distinct elements, over and over; with a thousand slots few of them collide.
    static constexpr unsigned cache_bits = 10;
    struct Slot {
        const ElementDefinition* element = nullptr;
        std::int32_t number = none;
    };
    std::array<Slot, std::size_t{1} << cache_bits> cache_{};
    std::unordered_map<const ElementDefinition*, std::int32_t> numbers_;
    std::vector<ElementEntry> entries_;
};

struct ValueColumns {
    static constexpr std::int32_t no_text_index = -1;
    static constexpr std::int32_t no_element = ElementNumbers::none;

    LargeArray<std::uint32_t> descriptor;      // element or operator code; 999999 associated
    LargeArray<std::uint8_t> kind;             // a ValueKind
    LargeArray<std::uint8_t> missing;          // 1 when the value is missing
    LargeArray<double> value;                  // NaN when missing or not a number
    LargeArray<std::uint64_t> raw;             // the integer read; 0 for texts
    LargeArray<std::int32_t> element;          // number in `elements`, or -1 (no Table B entry)
    LargeArray<std::uint64_t> subset_starts;   // row of each subset's first value
    // Few rows hold a text, so texts are kept beside the rows rather than in a
    // column: the rows that hold one, ascending, and for each its text's index.
    LargeArray<std::uint64_t> text_rows;
    LargeArray<std::int32_t> text_of_rows;
    std::string text_data;                     // every text, one after another
    std::vector<std::uint64_t> text_offsets{0};  // text i is text_data[offsets[i], offsets[i+1])
    ElementNumbers elements;

    std::size_t size() const { return descriptor.size(); }
    std::size_t texts() const { return text_offsets.size() - 1; }
    std::string_view text_at(std::size_t i) const {
        return std::string_view(text_data).substr(text_offsets[i], text_offsets[i + 1] - text_offsets[i]);
    }
    // The index of the text at `row`, or no_text_index.
    std::int32_t text_index_at(std::size_t row) const {
        const auto at = std::lower_bound(text_rows.begin(), text_rows.end(), row);
        return at != text_rows.end() && *at == row ? text_of_rows[static_cast<std::size_t>(at - text_rows.begin())]
                                                   : no_text_index;
    }
    const ElementDefinition* element_at(std::size_t row) const {
        return element[row] == no_element ? nullptr : elements.entries()[static_cast<std::size_t>(element[row])].element;
    }

    // What a row holds besides its descriptor, kind and element.
    struct Cell {
        double value;
        std::uint64_t raw;
        std::int32_t text;
        std::uint8_t missing;
    };
    void append(std::uint32_t d, ValueKind k, std::int32_t e, const Cell& c) {
        descriptor.push_back(d);
        kind.push_back(static_cast<std::uint8_t>(k));
        element.push_back(e);
        missing.push_back(c.missing);
        value.push_back(c.value);
        raw.push_back(c.raw);
        if (c.text != no_text_index) add_text_row(size() - 1, c.text);
    }
    void add_text_row(std::size_t row, std::int32_t text) {
        text_rows.push_back(row);
        text_of_rows.push_back(text);
    }
    std::size_t capacity() const { return descriptor.capacity(); }
    void reserve(std::size_t rows);
    // Rows [size(), size() + count), to be written in place.
    std::size_t add_rows(std::size_t count);
    std::uint32_t add_text(std::string_view t) {
        text_data.append(t);
        text_offsets.push_back(text_data.size());
        return static_cast<std::uint32_t>(texts() - 1);
    }
    // Takes back text `t` when it is the last one added.
    void take_back_text(std::uint32_t t) {
        if (t == no_text || std::size_t{t} + 1 != texts()) return;
        text_offsets.pop_back();
        text_data.resize(text_offsets.back());
    }

    // How far the columns reach, to go back to when a message fails half-way.
    struct Mark {
        std::size_t rows = 0;
        std::size_t subsets = 0;
        std::size_t texts = 0;
        std::size_t text_rows = 0;
        std::size_t elements = 0;
    };
    Mark mark() const { return {size(), subset_starts.size(), this->texts(), text_rows.size(), elements.size()}; }
    void roll_back(const Mark& m);

    // The row columns' storage from row `first`, for a thread that writes rows
    // while another makes more of them: it must not touch the arrays themselves.
    struct RowsAt {
        std::uint32_t* descriptor;
        std::uint8_t* kind;
        std::uint8_t* missing;
        double* value;
        std::uint64_t* raw;
        std::int32_t* element;

        // The same storage from `offset` rows further.
        RowsAt from(std::size_t offset) const {
            return {descriptor + offset, kind + offset, missing + offset,
                    value + offset,      raw + offset,  element + offset};
        }
    };
    RowsAt rows_at(std::size_t first);
};

// Appends the subsets and texts of `from` to `into`, where the rows of `from`
// begin at `first_row`.
void append_subsets_and_texts(const ValueColumns& from, std::size_t first_row, ValueColumns& into);

// A code-table meaning met in the columns: the raw value of a numbered element.
struct CodeMeaning {
    std::int32_t element = 0;
    std::uint64_t raw = 0;
    const std::string* meaning = nullptr;
};

// The distinct (element, raw value) pairs with a code-table meaning, gathered as
// values are kept. A message that fails takes back the pairs it added: its
// element numbers are taken back too, and may be given to other entries.
class CodeMeaningsFound {
public:
    // A value of numbered element `element`, whose code table is `table`.
    void note(std::int32_t element, const CodeTable& table, std::uint64_t raw);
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

// Which values a caller wants, by label: the Table B values (elements and texts)
// whose entry's key or six-digit code is one of `labels`, and those without an
// entry; operators and associated fields are not wanted. The answer is worked
// out once per Table B entry; one ElementLabels belongs to one thread.
class ElementLabels {
public:
    explicit ElementLabels(const std::unordered_set<std::string>& labels) : labels_(labels) {}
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
    const std::unordered_set<std::string>& labels_;
    std::unordered_map<const ElementDefinition*, bool> known_;
};

// A compressed message as its walk leaves it: its columns, each with one cell
// per subset (or one for all), until its rows are laid out subset after subset.
struct CompressedRows {
    using Cell = ValueColumns::Cell;  // what differs from subset to subset in a column
    struct Column {
        std::uint32_t descriptor;
        ValueKind kind;
        std::int32_t element;
        std::size_t first;  // index of its first cell
        bool uniform;       // one cell stands for every subset
        bool wanted;        // unwanted columns have no cells, and are left out when the walk is over
        bool texts;         // some cell holds a text
    };

    std::size_t first_row = 0;  // of its first subset
    std::size_t subsets = 0;
    std::size_t per_subset = 0;  // rows of each subset: one per column
    std::vector<Column> columns;
    std::vector<Cell> cells;

    std::size_t rows() const { return subsets * per_subset; }
    void clear() {
        columns.clear();
        cells.clear();
    }
};

// Writes the rows of `message` from `into`, subset after subset, taking each
// column's descriptor, kind and element from `columns` (the message's own, or
// the same with elements numbered otherwise).
void lay_out_rows(const CompressedRows& message, std::span<const CompressedRows::Column> columns,
                  ValueColumns::RowsAt into);

// Compressed messages counted in a run's columns but laid out elsewhere, later.
// The first `count` are in use; the others keep their memory for the next.
struct RowsToLayOut {
    std::vector<CompressedRows> messages;
    std::size_t count = 0;

    std::span<const CompressedRows> in_use() const { return {messages.data(), count}; }
    // Takes `message` and gives back an empty one, holding memory to reuse.
    void add(CompressedRows& message) {
        if (count == messages.size()) messages.emplace_back();
        std::swap(messages[count++], message);
        message.clear();
    }
    // Forgets the messages from `row` on, whose rows were taken back (and any
    // empty one just before, which lays nothing out).
    void drop_from_row(std::size_t row) {
        while (count > 0 && messages[count - 1].first_row >= row) --count;
    }
};

// Lays the rows of a run out from `into`: the rows of `from`, except those of
// the compressed messages in `later`, which are laid out from their cells. Element
// numbers become those `element_number` gives.
void lay_out_run(const ValueColumns& from, const RowsToLayOut& later, const std::vector<std::int32_t>& element_number,
                 ValueColumns::RowsAt into);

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
    }
    // The message read since next_message() is kept.
    void end_message() { meanings_.message_done(); }
    // Drops what a message that failed left (cells, meanings, rows to lay out):
    // its rows were taken back from the columns.
    void drop_unfinished_message() {
        message_.clear();
        meanings_.drop_unfinished_message();
        if (later_ != nullptr) later_->drop_from_row(out_.size());
    }
    CodeMeaningsFound& meanings() { return meanings_; }

    std::uint32_t store_text(std::string_view text) { return out_.add_text(text); }
    bool keeps(const ElementDefinition& element) { return only_ == nullptr || only_->wanted(element); }
    void begin_subset() { out_.subset_starts.push_back(out_.size()); }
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
    void put_cell(const ReadValue& v) {
        Column& column = message_.columns.back();
        if (!column.wanted) return drop(v);
        message_.cells.push_back(cell_of(v));
        column.texts = column.texts || v.text != no_text;
    }
    void end_columns(std::size_t subsets);

private:
    using Cell = ValueColumns::Cell;
    using Column = CompressedRows::Column;

    // A value not kept: its text, stored just before, is taken back.
    void drop(const ReadValue& v) { out_.take_back_text(v.text); }
    void note_meaning(std::int32_t element, const Cell& cell) {
        if (element == ValueColumns::no_element || cell.missing) return;
        const CodeTable* table = out_.elements.entries()[static_cast<std::size_t>(element)].code_table;
        if (table != nullptr) meanings_.note(element, *table, cell.raw);
    }
    void note_column_meanings();
    void add_subsets_and_text_rows();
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
};

}  // namespace quorvel

#include "batch/value_columns.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/streaming_stores.hpp"

namespace quorvel {

std::int32_t ElementNumbers::number_by_map(const ElementDefinition* element, const TableSet* tables) {
    const auto [at, added] = numbers_.try_emplace(element, static_cast<std::int32_t>(entries_.size()));
    if (added) {
        const CodeTable* codes = element->is_flag_table() ? nullptr : tables->find_code_table(element->code);
        entries_.push_back({element, tables, codes});
    }
    return at->second;
}

void ElementNumbers::roll_back(std::size_t count) {
    while (entries_.size() > count) {
        numbers_.erase(entries_.back().element);
        entries_.pop_back();
    }
    cache_.fill(Slot{});
}

namespace {

// Moves `column` to room for `rows` rows. Its rows are copied with streaming
// stores: the copy of a large column would otherwise read every line of its
// new place from memory before writing it.
template <class T>
void reserve_column(LargeArray<T>& column, std::size_t rows) {
    if (rows <= column.capacity()) return;
    LargeArray<T> moved;
    moved.reserve(rows);
    moved.resize(column.size());  // rows left unwritten by the allocator
    copy_streaming(moved.data(), column.data(), column.size() * sizeof(T));
    column.swap(moved);
}

}  // namespace

void ValueColumns::reserve(std::size_t rows) {
    reserve_column(descriptor, rows);
    reserve_column(kind, rows);
    reserve_column(missing, rows);
    reserve_column(value, rows);
    reserve_column(raw, rows);
    reserve_column(element, rows);
    end_streaming();
}

std::size_t ValueColumns::add_rows(std::size_t count) {
    const std::size_t first = size();
    descriptor.resize(first + count);
    kind.resize(first + count);
    missing.resize(first + count);
    value.resize(first + count);
    raw.resize(first + count);
    element.resize(first + count);
    return first;
}

void ValueColumns::roll_back(const Mark& m) {
    descriptor.resize(m.rows);
    kind.resize(m.rows);
    missing.resize(m.rows);
    value.resize(m.rows);
    raw.resize(m.rows);
    element.resize(m.rows);
    subset_starts.resize(m.subsets);
    text_rows.resize(m.text_rows);
    text_of_rows.resize(m.text_rows);
    text_offsets.resize(m.texts + 1);
    text_data.resize(text_offsets.back());
    elements.roll_back(m.elements);
}

ValueColumns::RowsAt ValueColumns::rows_at(std::size_t first) {
    return {descriptor.data() + first, kind.data() + first,  missing.data() + first,
            value.data() + first,      raw.data() + first,   element.data() + first};
}

namespace {

// Copies rows [begin, end) of `from` to `into`, their element numbers turned
// into those `element_number` gives.
void copy_rows(const ValueColumns& from, std::size_t begin, std::size_t end,
               const std::vector<std::int32_t>& element_number, ValueColumns::RowsAt into) {
    const std::size_t rows = end - begin;
    copy_streaming(into.descriptor, from.descriptor.data() + begin, rows * sizeof(std::uint32_t));
    copy_streaming(into.kind, from.kind.data() + begin, rows);
    copy_streaming(into.missing, from.missing.data() + begin, rows);
    copy_streaming(into.value, from.value.data() + begin, rows * sizeof(double));
    copy_streaming(into.raw, from.raw.data() + begin, rows * sizeof(std::uint64_t));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int32_t e = from.element[begin + r];
        into.element[r] = e == ValueColumns::no_element ? e : element_number[static_cast<std::size_t>(e)];
    }
}

}  // namespace

void lay_out_run(const ValueColumns& from, const RowsToLayOut& later, const std::vector<std::int32_t>& element_number,
                 ValueColumns::RowsAt into) {
    std::size_t row = 0;
    std::vector<CompressedRows::Column> columns;
    for (const CompressedRows& message : later.in_use()) {
        copy_rows(from, row, message.first_row, element_number, into.from(row));
        columns = message.columns;
        for (CompressedRows::Column& c : columns)
            if (c.element != ValueColumns::no_element) c.element = element_number[static_cast<std::size_t>(c.element)];
        lay_out_rows(message, columns, into.from(message.first_row));
        row = message.first_row + message.rows();
    }
    copy_rows(from, row, from.size(), element_number, into.from(row));
    end_streaming();
}

void append_subsets_and_texts(const ValueColumns& from, std::size_t first_row, ValueColumns& into) {
    for (const std::uint64_t start : from.subset_starts) into.subset_starts.push_back(first_row + start);
    const std::size_t text_base = into.texts();
    const std::size_t octet_base = into.text_data.size();
    into.text_data.append(from.text_data);
    for (std::size_t t = 1; t < from.text_offsets.size(); ++t) into.text_offsets.push_back(octet_base + from.text_offsets[t]);
    for (std::size_t t = 0; t < from.text_rows.size(); ++t)
        into.add_text_row(first_row + from.text_rows[t], from.text_of_rows[t] + static_cast<std::int32_t>(text_base));
}

void CodeMeaningsFound::note(std::int32_t element, const CodeTable& table, std::uint64_t raw) {
    if (raw < keyed_raws) {
        const std::uint64_t key = (static_cast<std::uint64_t>(element) << 40) | raw;
        if (!seen_.insert(key).second) return;
        message_keys_.push_back(key);
    }
    const auto meaning = table.find(raw);
    if (meaning != table.end()) found.push_back({element, raw, &meaning->second});
}

void CodeMeaningsFound::drop_unfinished_message() {
    for (const std::uint64_t key : message_keys_) seen_.erase(key);
    message_keys_.clear();
    found.resize(message_first_found_);
}

bool ElementLabels::wanted_entry(const ElementDefinition& element) {
    auto [at, added] = known_.try_emplace(&element, false);
    if (added) {
        char code[16];
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(element.code));
        at->second = labels_.count(element.abbreviation.empty() ? std::string(code) : element.abbreviation) > 0 ||
                     labels_.count(code) > 0;
    }
    return at->second;
}

namespace {

// Writes rows one after another from `into`, 64 at a time with streaming
// stores: a batch's rows are written once here and read by the caller after,
// so passing them through the caches only costs. Columns begin on a cache
// line (see large_arrays.hpp), so 64 rows from a multiple of 64 are whole lines
// of every column. The rows before that multiple, and the last few, are
// written plainly.
class RowWriter {
public:
    static constexpr std::size_t block = 64;

    explicit RowWriter(ValueColumns::RowsAt into)
        : into_(into), limit_((block - reinterpret_cast<std::uintptr_t>(into.kind) % block) % block) {
        if (limit_ == 0) limit_ = block;
    }
    ~RowWriter() {
        write(false);
        end_streaming();
    }

    void put(std::uint32_t descriptor, std::uint8_t kind, std::int32_t element, const ValueColumns::Cell& cell) {
        descriptor_[staged_] = descriptor;
        kind_[staged_] = kind;
        element_[staged_] = element;
        missing_[staged_] = cell.missing;
        value_[staged_] = cell.value;
        raw_[staged_] = cell.raw;
        if (++staged_ == limit_) write(limit_ == block);
    }

private:
    template <class T>
    void write_column(T* to, const T* from, bool streaming) {
        if (streaming) copy_streaming(to, from, block * sizeof(T));
        else std::memcpy(to, from, staged_ * sizeof(T));
    }
    void write(bool streaming) {
        if (staged_ == 0) return;  // the columns may have no storage at all
        write_column(into_.descriptor, descriptor_, streaming);
        write_column(into_.kind, kind_, streaming);
        write_column(into_.element, element_, streaming);
        write_column(into_.missing, missing_, streaming);
        write_column(into_.value, value_, streaming);
        write_column(into_.raw, raw_, streaming);
        into_ = into_.from(staged_);
        staged_ = 0;
        limit_ = block;
    }

    ValueColumns::RowsAt into_;
    std::size_t limit_;  // rows to stage before writing them
    std::size_t staged_ = 0;
    std::uint32_t descriptor_[block];
    std::uint8_t kind_[block];
    std::int32_t element_[block];
    std::uint8_t missing_[block];
    double value_[block];
    std::uint64_t raw_[block];
};

}  // namespace

void lay_out_rows(const CompressedRows& message, std::span<const CompressedRows::Column> columns,
                  ValueColumns::RowsAt into) {
    RowWriter out(into);
    for (std::size_t s = 0; s < message.subsets; ++s)
        for (const CompressedRows::Column& c : columns)
            out.put(c.descriptor, static_cast<std::uint8_t>(c.kind), c.element,
                    message.cells[c.first + (c.uniform ? 0 : s)]);
}

// Meanings column by column: a column has one element, and most have no code table.
void ValueColumnsSink::note_column_meanings() {
    for (const Column& c : message_.columns) {
        if (c.element == ValueColumns::no_element) continue;
        const CodeTable* table = out_.elements.entries()[static_cast<std::size_t>(c.element)].code_table;
        if (table == nullptr) continue;
        for (std::size_t s = 0; s < (c.uniform ? std::min<std::size_t>(message_.subsets, 1) : message_.subsets); ++s)
            note_meaning(c.element, message_.cells[c.first + s]);
    }
}

// Where each subset of the message begins, and which of its rows hold a text.
void ValueColumnsSink::add_subsets_and_text_rows() {
    std::vector<std::pair<std::size_t, const Column*>> with_texts;  // place in a subset, column
    std::size_t place = 0;
    for (const Column& c : message_.columns) {
        if (c.texts) with_texts.emplace_back(place, &c);
        ++place;
    }
    for (std::size_t s = 0; s < message_.subsets; ++s) {
        const std::size_t first = message_.first_row + s * message_.per_subset;
        out_.subset_starts.push_back(first);
        for (const auto& [at, c] : with_texts) {
            const std::int32_t text = message_.cells[c->first + (c->uniform ? 0 : s)].text;
            if (text != ValueColumns::no_text_index) out_.add_text_row(first + at, text);
        }
    }
}

void ValueColumnsSink::end_columns(std::size_t subsets) {
    // Columns not wanted have no cells, and make no rows.
    std::erase_if(message_.columns, [](const Column& c) { return !c.wanted; });
    message_.subsets = subsets;
    message_.per_subset = message_.columns.size();
    message_.first_row = out_.add_rows(message_.rows());
    note_column_meanings();
    add_subsets_and_text_rows();
    if (later_ != nullptr) later_->add(message_);
    else lay_out_rows(message_, message_.columns, out_.rows_at(message_.first_row));
    message_.clear();
}

}  // namespace quorvel

#include "batch/value_columns.hpp"

#include <algorithm>

#include "platform/streaming_stores.hpp"

namespace quorvel {

std::int32_t ElementNumbers::number_by_map(const ElementDefinition* element, const TableSet* tables) {
    const auto [at, added] = numbers_.try_emplace(element, static_cast<std::int32_t>(entries_.size()));
    if (added) {
        const CodeTable* codes = tables->find_code_table(element->code);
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
    LargeArray<T> moved(column.get_allocator());  // from the same pool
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
    replication_marks.resize(m.replication_marks);
    text_offsets.resize(m.texts + 1);
    text_data.resize(text_offsets.back());
    elements.roll_back(m.elements);
}

ValueColumns::RowsAt ValueColumns::rows_at(std::size_t first) {
    return {descriptor.data() + first, kind.data() + first,  missing.data() + first,
            value.data() + first,      raw.data() + first,   element.data() + first};
}

void append_subsets_and_texts(const ValueColumns& from, std::size_t first_row, ValueColumns& into) {
    for (const std::uint64_t start : from.subset_starts) into.subset_starts.push_back(first_row + start);
    const std::size_t text_base = into.texts();
    const std::size_t octet_base = into.text_data.size();
    into.text_data.append(from.text_data);
    for (std::size_t t = 1; t < from.text_offsets.size(); ++t) into.text_offsets.push_back(octet_base + from.text_offsets[t]);
    for (std::size_t t = 0; t < from.text_rows.size(); ++t)
        into.add_text_row(first_row + from.text_rows[t], from.text_of_rows[t] + static_cast<std::int32_t>(text_base));
    for (const std::uint64_t mark : from.replication_marks) into.replication_marks.push_back(mark + (first_row << 1));
}

std::size_t capacity_to_grow_to(std::size_t rows, std::size_t capacity, std::size_t octets_done,
                                std::size_t octets_in_all) {
    double guess = 0;
    if (octets_done == 0) {
        // Nothing read yet: a value an octet, which holds most messages that are
        // not compressed, so that a small batch's columns are made once rather
        // than doubled a dozen times.
        guess = static_cast<double>(std::min(octets_in_all, first_guess_rows));
    } else if (rows > 0) {
        guess = static_cast<double>(rows) / static_cast<double>(octets_done) * static_cast<double>(octets_in_all);
        // A first message of many values per octet must not reserve gigabytes at once.
        guess = std::min(guess, std::max(8.0 * static_cast<double>(std::max(capacity, rows)), double{1 << 20}));
    }
    if (rows <= capacity && guess <= static_cast<double>(capacity)) return 0;
    // A quarter more than the guess, so that a guess that wavers a little does
    // not make the columns grow again; and half as much again at least, so that
    // guesses that keep falling short cost few copies.
    return std::max({rows, static_cast<std::size_t>(guess * 1.25), capacity + capacity / 2});
}

}  // namespace quorvel

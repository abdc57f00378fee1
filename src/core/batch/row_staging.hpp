// Rows staged before they are written: a compressed message's columns of
// cells, laid out subset after subset once its walk is over, and the rows of a
// run laid out at their place in the batch's columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "batch/value_columns.hpp"
#include "data/element_reading.hpp"

namespace quorvel {

// A compressed message as its walk leaves it: its columns, each with one cell
// per subset (or one for all), until its rows are laid out subset after subset.
// A numeric column whose subsets differ keeps each subset's increment only (8
// octets rather than a cell), its values worked out as the rows are laid out:
// the rows are read across columns, subset after subset, and small entries
// let more subsets of each column stay in the caches.
struct CompressedRows {
    using Cell = ValueColumns::Cell;  // what differs from subset to subset in a column
    struct Column {
        std::uint32_t descriptor;
        ValueKind kind;
        std::int32_t element;
        std::size_t first;  // index of its first cell, or of its first increment
        bool uniform;       // one cell stands for every subset
        bool wanted;        // unwanted columns have no cells, and are left out when the walk is over
        bool texts;         // some cell holds a text
        bool increments = false;     // its subsets are increments on `numbers`, not cells
        CompressedNumbers numbers{};  // with increments: how they become values
    };

    std::size_t first_row = 0;  // of its first subset
    std::size_t subsets = 0;
    std::size_t per_subset = 0;  // rows of each subset: one per column
    std::vector<Column> columns;
    std::vector<Cell> cells;
    std::vector<std::uint64_t> increments;

    std::size_t rows() const { return subsets * per_subset; }
    void clear() {
        columns.clear();
        cells.clear();
        increments.clear();
    }
    // The cell of subset `s` in column `c`.
    Cell cell(const Column& c, std::size_t s) const {
        if (!c.increments) return cells[c.first + (c.uniform ? 0 : s)];
        const std::uint64_t increment = increments[c.first + s];
        if (c.numbers.missing(increment))
            return {std::numeric_limits<double>::quiet_NaN(), c.numbers.base, ValueColumns::no_text_index,
                    static_cast<std::uint8_t>(c.kind == ValueKind::element ? 1 : 0)};
        return {c.numbers.value(increment), c.numbers.base + increment, ValueColumns::no_text_index, 0};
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

}  // namespace quorvel

/*
 * Works out, per row of a batch, which earlier row of its subset gives each kind of qualifier in
 * force there. QualifiersInForce holds each kind's row and element, plus a stack of them for open
 * replications, and must see a subset's rows in order. context_of_subsets replays a run of
 * subsets, applying replication marks before each row; context_rows cuts the subsets into runs of
 * similar row counts, one per thread, writing into one shared array.
 */
#include "batch/qualifiers.hpp"

#include <algorithm>
#include <vector>

#include "batch/batch_decode.hpp"
#include "platform/threads.hpp"

namespace quorvel {

std::optional<QualifierKind> qualifier_kind(std::uint32_t code) {
    switch (code) {
        case 7032:
            return QualifierKind::sensor_height;
        case 7033:
            return QualifierKind::sensor_height_above_water;
        // Every time period element maps to time_period here; see decides by its place whether a
        // value becomes the time_end instead.
        case 4023: case 4024: case 4025: case 4026: case 4086:
            return QualifierKind::time_period;
        case 7004:
            return QualifierKind::pressure;
        case 7002: case 7007: case 7009: case 7010:
            return QualifierKind::height;
        case 8001:
            return QualifierKind::vertical_sounding_significance;
        case 8042:
            return QualifierKind::extended_vertical_significance;
        case 8002:
            return QualifierKind::surface_vertical_significance;
        case 8023:
            return QualifierKind::statistics;
        case 8021:
            return QualifierKind::time_significance;
        default:
            return std::nullopt;
    }
}

void QualifiersInForce::end_all() {
    rows_.fill(no_qualifier);
    descriptors_.fill(0);
    last_was_lone_time_ = false;
}

void QualifiersInForce::end_replication() {
    if (saved_.empty()) return;
    rows_ = saved_.back().rows;
    descriptors_ = saved_.back().descriptors;
    saved_.pop_back();
    last_was_lone_time_ = false;
}

void QualifiersInForce::see(std::int64_t row, std::uint32_t descriptor, ValueKind value_kind, bool missing) {
    if (value_kind == ValueKind::marker) return end_all();
    // Returning before last_was_lone_time_ is reset lets associated fields and texts stand between
    // the two halves of a pair.
    if (value_kind != ValueKind::element) return;
    const bool ends_period = last_was_lone_time_;
    last_was_lone_time_ = false;
    const auto kind = qualifier_kind(descriptor);
    if (!kind) return;
    if (missing) {
        // A missing time period cancels the whole period, begun or ended by its element.
        if (*kind == QualifierKind::time_period && given_by(QualifierKind::time_end, descriptor))
            cancel(QualifierKind::time_end);
        if (given_by(*kind, descriptor)) {
            cancel(*kind);
            if (*kind == QualifierKind::time_period) cancel(QualifierKind::time_end);
        }
        return;
    }
    // For example, 0 04 024 at row 10 then again at row 11: row 10 sets time_period and marks it
    // lone, row 11 finds ends_period and sets time_end; a third at row 12 begins a new period, as
    // row 11 cleared the mark.
    if (*kind != QualifierKind::time_period) {
        set(*kind, row, descriptor);
    } else if (ends_period) {
        set(QualifierKind::time_end, row, descriptor);
    } else {
        set(QualifierKind::time_period, row, descriptor);
        cancel(QualifierKind::time_end);
        last_was_lone_time_ = true;
    }
}

namespace {

// The context of the rows of subsets [first, end) (numbers in subset_starts).
// A subset's replication marks stand before its rows, the ends of the last
// replications at the row after its last: those are met at the start of the
// next subset, where they end nothing.
void context_of_subsets(const ValueColumns& v, std::size_t first, std::size_t end, std::int32_t* out) {
    if (first >= end) return;
    const std::size_t rows = v.size();
    const LargeArray<std::uint64_t>& marks = v.replication_marks;
    // A mark is its row shifted left by one, the low bit set for the end of a replication and
    // clear for a beginning.
    const auto row_of_mark = [](std::uint64_t mark) { return mark >> 1; };
    const std::uint64_t first_row = v.subset_starts[first];
    // Marks are taken as ascending by row; this skips those of earlier subsets.
    std::size_t m = static_cast<std::size_t>(
        std::partition_point(marks.begin(), marks.end(), [&](std::uint64_t mark) { return row_of_mark(mark) < first_row; }) -
        marks.begin());
    QualifiersInForce in_force;
    for (std::size_t s = first; s < end; ++s) {
        in_force.begin_subset();
        const std::size_t stop = s + 1 < v.subset_starts.size() ? v.subset_starts[s + 1] : rows;
        for (std::size_t row = v.subset_starts[s]; row < stop; ++row) {
            // Marks at this row are applied before the row is seen, so a replication beginning
            // here saves the state without this row's qualifier.
            for (; m < marks.size() && row_of_mark(marks[m]) <= row; ++m) {
                if (marks[m] & 1) in_force.end_replication();
                else in_force.begin_replication();
            }
            in_force.see(static_cast<std::int64_t>(row), v.descriptor[row], static_cast<ValueKind>(v.kind[row]),
                         v.missing[row] != 0);
            for (std::size_t k = 0; k < qualifier_kinds; ++k) {
                const std::int64_t at = in_force.row_of(static_cast<QualifierKind>(k));
                // Counted back: a pressure at row 40, seen from row 43, gives 3.
                out[k * rows + row] =
                    at == no_qualifier ? -1 : static_cast<std::int32_t>(static_cast<std::int64_t>(row) - at);
            }
        }
    }
}

}  // namespace

LargeArray<std::int32_t> context_rows(const BatchResult& batch, unsigned threads) {
    const ValueColumns& v = batch.values;
    const std::size_t rows = v.size();
    LargeArray<std::int32_t> out(rows * qualifier_kinds, -1, LargeArrayAllocator<std::int32_t>(v.pool()));
    // Subsets are split where the rows before them pass an equal share.
    const std::size_t subsets = v.subset_starts.size();
    const std::size_t parts = std::min(threads_for_rows(rows, threads), std::max<std::size_t>(subsets, 1));
    std::vector<std::size_t> ends;
    for (std::size_t s = 0; s < subsets && ends.size() + 1 < parts; ++s)
        if (v.subset_starts[s] * parts >= rows * (ends.size() + 1)) ends.push_back(s);
    ends.push_back(subsets);
    // Each part writes only its own subsets' rows, so the parts share the array without
    // overlapping.
    run_parts(ends.size(), [&](std::size_t part) {
        context_of_subsets(v, part == 0 ? 0 : ends[part - 1], ends[part], out.data());
    });
    return out;
}

}  // namespace quorvel

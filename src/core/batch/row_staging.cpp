#include "batch/row_staging.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include "platform/streaming_stores.hpp"

namespace quorvel {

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

// A column of a compressed message as its rows are laid out: what its rows
// share, and where each subset's cell is found. Worked out once per message,
// so that the loop over the rows reads these few words per row.
struct ColumnSource {
    using Cell = ValueColumns::Cell;

    std::uint32_t descriptor = 0;
    std::int32_t element = 0;
    std::uint8_t kind = 0;
    std::uint8_t missing_mark = 0;  // with increments: a missing number is marked missing, an associated field not
    // A cell per subset (step 1) or one for all (step 0)...
    const Cell* cells = nullptr;
    std::size_t step = 0;
    // ...or, without cells, an increment per subset.
    const std::uint64_t* increments = nullptr;
    std::uint64_t base = 0;  // R0
    std::uint64_t missing_increment = 0;
    IncrementValues values;

    Cell cell(std::size_t s) const {
        if (cells != nullptr) return cells[s * step];
        const std::uint64_t increment = increments[s];
        if (increment == missing_increment)
            return {std::numeric_limits<double>::quiet_NaN(), base, ValueColumns::no_text_index, missing_mark};
        return {values(increment), base + increment, ValueColumns::no_text_index, 0};
    }
};

ColumnSource source_of(const CompressedRows& message, const CompressedRows::Column& c) {
    ColumnSource source;
    source.descriptor = c.descriptor;
    source.element = c.element;
    source.kind = static_cast<std::uint8_t>(c.kind);
    if (!c.increments) {
        source.cells = message.cells.data() + c.first;
        source.step = c.uniform ? 0 : 1;
        return source;
    }
    // Not all missing: such a column is one cell (see ValueColumnsSink::stage_increments).
    source.missing_mark = static_cast<std::uint8_t>(c.kind == ValueKind::element ? 1 : 0);
    source.increments = message.increments.data() + c.first;
    source.base = c.numbers.base;
    source.missing_increment = c.numbers.missing_increment();
    source.values = IncrementValues(c.numbers);
    return source;
}

}  // namespace

void lay_out_rows(const CompressedRows& message, std::span<const CompressedRows::Column> columns,
                  ValueColumns::RowsAt into) {
    std::vector<ColumnSource> sources;
    sources.reserve(columns.size());
    for (const CompressedRows::Column& c : columns) sources.push_back(source_of(message, c));
    RowWriter out(into);
    for (std::size_t s = 0; s < message.subsets; ++s)
        for (const ColumnSource& c : sources) out.put(c.descriptor, c.kind, c.element, c.cell(s));
}

}  // namespace quorvel

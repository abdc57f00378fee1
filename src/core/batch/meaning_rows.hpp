// The meaning column of a batch, kept the way texts are: only the rows whose
// value has a code- or flag-table meaning, each with the number of its meaning.
// Worked out here on the engine's threads: looking each row up in Python cost
// more than decoding the values.
#pragma once

#include <cstdint>

#include "batch/batch_result.hpp"
#include "platform/large_arrays.hpp"

namespace quorvel {

struct MeaningRows {
    LargeArray<std::uint64_t> rows;     // ascending
    LargeArray<std::int32_t> meaning;   // per row: its index in BatchResult::meanings
};

// The rows of `batch` whose (element, raw value) is one of batch.meanings, a
// missing value having none; the first of equal pairs in batch.meanings wins.
MeaningRows meaning_rows(const BatchResult& batch, unsigned threads);

}  // namespace quorvel

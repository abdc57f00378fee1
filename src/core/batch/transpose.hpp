// Turning a table of rows on its side: the wide table of compressed data is its
// value rows (one per subset) turned into columns (one per element).
#pragma once

#include <algorithm>
#include <cstddef>

namespace quorvel {

// Writes rows [row_begin, row_end) of `in`, a table of `rows` × `columns` cells
// stored row after row, into `out`, the same cells stored column after column
// (`columns` × `rows`). It goes tile by tile: a cell at a time down a column
// would touch a new cache line for every cell read, across a row for every cell
// written; a tile of 16 × 16 cells keeps both within a few lines. Several threads
// may each write their own rows of one `out`.
template <class T>
void transpose_rows(const T* in, T* out, std::size_t rows, std::size_t columns, std::size_t row_begin,
                    std::size_t row_end) {
    constexpr std::size_t tile = 16;
    for (std::size_t r0 = row_begin; r0 < row_end; r0 += tile) {
        const std::size_t r1 = std::min(r0 + tile, row_end);
        for (std::size_t c0 = 0; c0 < columns; c0 += tile) {
            const std::size_t c1 = std::min(c0 + tile, columns);
            for (std::size_t c = c0; c < c1; ++c)
                for (std::size_t r = r0; r < r1; ++r) out[c * rows + r] = in[r * columns + c];
        }
    }
}

}  // namespace quorvel

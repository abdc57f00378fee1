#include "batch/transpose.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

// Tables smaller than a tile, of whole tiles, and with partial tiles at both ends,
// written in one piece and in pieces of rows that do not fall on tile edges.
TEST(Transpose, EveryCellLandsAtItsColumnAndRow) {
    struct Case {
        std::size_t rows, columns, piece;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{3, 5, 3}, Case{16, 16, 16}, Case{37, 21, 37}, Case{37, 21, 10},
                          Case{100, 3, 7}, Case{2, 345, 1}}) {
        std::vector<std::uint64_t> in(c.rows * c.columns);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = i;
        std::vector<std::uint64_t> out(in.size(), ~std::uint64_t{0});
        for (std::size_t begin = 0; begin < c.rows; begin += c.piece)
            transpose_rows(in.data(), out.data(), c.rows, c.columns, begin, std::min(begin + c.piece, c.rows));
        for (std::size_t r = 0; r < c.rows; ++r)
            for (std::size_t col = 0; col < c.columns; ++col)
                ASSERT_EQ(out[col * c.rows + r], r * c.columns + col)
                    << c.rows << "x" << c.columns << " in pieces of " << c.piece << " at " << r << "," << col;
    }
}

}  // namespace
}  // namespace quorvel

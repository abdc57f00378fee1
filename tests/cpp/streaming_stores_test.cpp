// Streaming copies write what memcpy writes, wherever they start and end.
#include "platform/streaming_stores.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace quorvel {
namespace {

// Every start from 0 to 16 in a zeroed 16-aligned buffer and every length from 0 to 100 is copied
// from three bytes into the source; bytes outside the copy must stay zero. The farthest reach, 16
// + 100 = 116, fits the 160 bytes.
TEST(StreamingStores, CopyWhatMemcpyCopiesAtEveryAlignmentAndLength) {
    std::array<std::uint8_t, 160> from{};
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t start = 0; start < 17; ++start)
        for (std::size_t octets = 0; octets <= 100; ++octets) {
            alignas(16) std::array<std::uint8_t, 160> to{};
            copy_streaming(to.data() + start, from.data() + 3, octets);
            // The bytes are read only after end_streaming.
            end_streaming();
            for (std::size_t i = 0; i < to.size(); ++i) {
                const bool copied = i >= start && i < start + octets;
                ASSERT_EQ(to[i], copied ? from[3 + i - start] : 0) << "start " << start << ", " << octets << " octets, at " << i;
            }
        }
}

TEST(StreamingStores, NothingToCopyMayHaveNoStorage) {
    // A zero-length copy with null pointers must return normally.
    copy_streaming(nullptr, nullptr, 0);
    end_streaming();
}

}  // namespace
}  // namespace quorvel

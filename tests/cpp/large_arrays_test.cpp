#include "platform/large_arrays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// The cache is shared by the whole process: each test starts and ends with it
// empty and with the usual limits.
class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override { release_kept_blocks(); }
    void TearDown() override {
        set_block_cache_limits(BlockCacheLimits{});
        release_kept_blocks();
    }
};

TEST(BlockSizes, RoundUpToPagesThenToEighthsOfAPowerOfTwo) {
    const struct {
        std::size_t octets;
        std::size_t size;
    } cases[] = {
        {2 * MiB, 2 * MiB},         {2 * MiB + 1, 4 * MiB},      {16 * MiB, 16 * MiB},
        {17 * MiB, 18 * MiB},       {33 * MiB, 36 * MiB},        {100 * MiB, 104 * MiB},
        {1000 * MiB, 1024 * MiB},
    };
    for (const auto& c : cases) EXPECT_EQ(block_size_for(c.octets), c.size) << c.octets;
    // Never short, and never more than an eighth (or a page) over.
    for (std::size_t octets = 2 * MiB; octets < 3000 * MiB; octets += 7 * MiB + 12345) {
        const std::size_t size = block_size_for(octets);
        EXPECT_GE(size, octets);
        EXPECT_LE(size - octets, std::max(size / 8, 2 * MiB));
    }
}

TEST_F(BlockCacheTest, AFreedBlockServesLaterRequestsOfHalfItsSizeOrMore) {
    void* first = allocate_block(10 * MiB);
    std::memset(first, 1, 10 * MiB);
    release_block(first, 10 * MiB);
    EXPECT_EQ(kept_block_octets(), 10 * MiB);
    // Too large for it, or so small that most of it would be wasted: fresh blocks.
    void* larger = allocate_block(12 * MiB);
    void* smaller = allocate_block(4 * MiB);
    EXPECT_NE(larger, first);
    EXPECT_NE(smaller, first);
    EXPECT_EQ(kept_block_octets(), 10 * MiB);
    release_block(larger, 12 * MiB);
    release_block(smaller, 4 * MiB);
    // Half its size takes it, and it comes back whole.
    void* again = allocate_block(5 * MiB + 100);
    EXPECT_EQ(again, first);
    EXPECT_EQ(kept_block_octets(), 16 * MiB);
    std::memset(again, 2, 5 * MiB + 100);
    release_block(again, 5 * MiB + 100);
    EXPECT_EQ(kept_block_octets(), 26 * MiB);
    // The smallest that fits is taken: the 10 MiB block for 9 MiB, not the 12 MiB one.
    void* best = allocate_block(9 * MiB);
    EXPECT_EQ(best, first);
    release_block(best, 9 * MiB);
    EXPECT_EQ(allocate_block(12 * MiB), larger);
    release_block(larger, 12 * MiB);
    EXPECT_EQ(kept_block_octets(), 26 * MiB);
}

TEST_F(BlockCacheTest, AnImpossibleSizeIsRefusedNotRoundedAround) {
    const std::size_t largest = std::numeric_limits<std::size_t>::max();
    for (const std::size_t octets : {largest, largest - MiB, largest / 2})
        EXPECT_THROW(allocate_block(octets), std::bad_alloc) << octets;
}

TEST_F(BlockCacheTest, SmallBlocksAreNotKept) {
    void* small = allocate_block(64 * 1024);
    release_block(small, 64 * 1024);
    EXPECT_EQ(kept_block_octets(), 0u);
}

TEST_F(BlockCacheTest, EveryBlockBeginsOnACacheLine) {
    for (const std::size_t octets : {std::size_t{1}, std::size_t{24}, std::size_t{1000}, large_block_octets - 1,
                                     large_block_octets}) {
        void* block = allocate_block(octets);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << octets;
        release_block(block, octets);
    }
}

TEST_F(BlockCacheTest, TheOldestBlocksMakeWayAndIdleOnesAreGivenBack) {
    set_block_cache_limits({6 * MiB, std::chrono::hours(1)});
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(allocate_block(2 * MiB));
    for (void* b : blocks) release_block(b, 2 * MiB);
    EXPECT_EQ(kept_block_octets(), 6 * MiB);
    // The newest are kept: the first freed was given back.
    void* reused = allocate_block(2 * MiB);
    EXPECT_EQ(reused, blocks[3]);
    release_block(reused, 2 * MiB);
    // A block larger than the cache is not kept, and leaves the others.
    void* large = allocate_block(8 * MiB);
    release_block(large, 8 * MiB);
    EXPECT_EQ(kept_block_octets(), 6 * MiB);

    set_block_cache_limits({6 * MiB, std::chrono::milliseconds(1)});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    void* fresh = allocate_block(4 * MiB);  // looks at the cache, and finds every block idle
    EXPECT_EQ(kept_block_octets(), 0u);
    release_block(fresh, 4 * MiB);
    set_block_cache_limits({0, std::chrono::hours(1)});
    EXPECT_EQ(kept_block_octets(), 0u);
}

// An idle block goes back when its time is up, with no allocation to look at
// the cache; giving back every kept block says how much went.
TEST_F(BlockCacheTest, IdleBlocksGoBackWithoutAnotherAllocation) {
    set_block_cache_limits({6 * MiB, std::chrono::milliseconds(20)});
    release_block(allocate_block(2 * MiB), 2 * MiB);
    EXPECT_EQ(kept_block_octets(), 2 * MiB);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kept_block_octets() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(kept_block_octets(), 0u);

    set_block_cache_limits({6 * MiB, std::chrono::hours(1)});
    release_block(allocate_block(4 * MiB), 4 * MiB);
    EXPECT_EQ(release_kept_blocks(), 4 * MiB);
    EXPECT_EQ(release_kept_blocks(), 0u);
}

// A pool keeps what its own arrays freed, for its own arrays: another pool and
// the default one do not see it, and a pool gives it all back when it goes.
TEST_F(BlockCacheTest, PoolsKeepTheirOwnBlocks) {
    MemoryPool pool;
    {
        LargeArray<std::uint64_t> rows{LargeArrayAllocator<std::uint64_t>(pool)};
        rows.resize(MiB);  // 8 MiB of rows
        LargeArray<std::uint64_t> moved = std::move(rows);  // takes its pool with it
    }
    EXPECT_EQ(pool.kept_octets(), 8 * MiB);
    EXPECT_EQ(kept_block_octets(), 0u);
    {
        MemoryPool other;
        void* fresh = other.allocate(8 * MiB);
        EXPECT_EQ(pool.kept_octets(), 8 * MiB);
        other.release(fresh, 8 * MiB);
        EXPECT_EQ(other.kept_octets(), 8 * MiB);
    }
    EXPECT_EQ(pool.release_kept(), 8 * MiB);
    EXPECT_EQ(kept_block_octets(), 0u);
}

TEST_F(BlockCacheTest, GrowingArraysKeepTheirRowsInReusedBlocks) {
    for (int round = 0; round < 3; ++round) {
        LargeArray<std::uint64_t> rows;
        for (std::uint64_t i = 0; i < 3 * MiB; ++i) rows.push_back(i * 7 + static_cast<std::uint64_t>(round));
        bool same = true;
        for (std::uint64_t i = 0; i < rows.size(); ++i) same = same && rows[i] == i * 7 + static_cast<std::uint64_t>(round);
        EXPECT_TRUE(same) << round;
    }
    EXPECT_GT(kept_block_octets(), 0u);
}

// Threads that free and allocate at once never get the same block.
TEST_F(BlockCacheTest, ThreadsNeverShareABlock) {
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::size_t octets = (2 + static_cast<std::size_t>(t % 2) * 2) * MiB;
            for (int i = 0; i < 100; ++i) {
                auto* block = static_cast<unsigned char*>(allocate_block(octets));
                const auto mark = static_cast<unsigned char>(t * 100 + i % 100);
                block[0] = block[octets - 1] = mark;
                std::this_thread::yield();
                if (block[0] != mark || block[octets - 1] != mark) ++clashes;
                release_block(block, octets);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(clashes, 0);
}

}  // namespace
}  // namespace quorvel

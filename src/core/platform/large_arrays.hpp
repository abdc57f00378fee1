// Memory for arrays that grow to many megabytes: the value columns of a batch.
//
// Each page of fresh memory costs a fault when first written, and on a virtual
// machine a fault costs microseconds: filling 300 MB of columns in 4 KiB pages
// spent half of a decode in the kernel. Large blocks are therefore aligned to,
// and on Linux backed by, 2 MiB pages where the system allows it.
//
// Even in 2 MiB pages the kernel zeroes every fresh page, at memory speed: 40%
// of a decode of satellite data. A freed large block is therefore kept a little
// while for the next batch, which reuses its pages as they are (see
// BlockCacheLimits); on Linux the kernel may take a kept block's pages back
// whenever it needs memory. A block idle for longer than the limit goes back
// to the system when its time is up, on a thread that sweeps while any is kept.
//
// Smaller blocks begin on a 64-octet cache line.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel {

// Blocks of at least this many octets are large.
inline constexpr std::size_t large_block_octets = std::size_t{2} << 20;

// How much freed memory is kept, and for how long.
struct BlockCacheLimits {
    std::size_t octets = std::size_t{1} << 30;
    std::chrono::steady_clock::duration idle = std::chrono::seconds(5);
};

// Memory for arrays: small blocks from the heap, large ones aligned to 2 MiB
// pages and, once freed, kept a while for reuse within the pool. A pool must
// outlive every array that took memory from it; the engine owns one for the
// life of the process, and arrays made without one use default_memory_pool().
class MemoryPool {
public:
    MemoryPool();
    ~MemoryPool();  // gives every kept block back
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    void* allocate(std::size_t octets);
    void release(void* block, std::size_t octets);
    // The octets of freed blocks kept for reuse.
    std::size_t kept_octets();
    // Gives every kept block back to the system now; the octets given back.
    std::size_t release_kept();
    // Sets the limits; blocks beyond the new ones are given back.
    void set_limits(const BlockCacheLimits& limits);

    class BlockCache;  // the kept blocks (large_arrays.cpp)

private:
    BlockCache* cache_;
};

// The pool of arrays made without one. Never destroyed.
MemoryPool& default_memory_pool();

// The default pool's blocks, and its kept blocks (for tests).
void* allocate_block(std::size_t octets);
void release_block(void* block, std::size_t octets);

// The octets a large block of `octets` takes: rounded up to 2 MiB pages, and
// above 16 MiB to an eighth of a power of two, so that batches of about the
// same size ask for the same sizes and reuse each other's blocks.
std::size_t block_size_for(std::size_t octets);

std::size_t kept_block_octets();
std::size_t release_kept_blocks();
void set_block_cache_limits(const BlockCacheLimits& limits);

// Allocates from a pool: the default one unless given another. Arrays that
// move or swap take their pool with them.
template <class T>
struct LargeArrayAllocator {
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    LargeArrayAllocator() = default;
    explicit LargeArrayAllocator(MemoryPool& from) : pool(&from) {}
    template <class U>
    LargeArrayAllocator(const LargeArrayAllocator<U>& other) : pool(other.pool) {}

    T* allocate(std::size_t n) { return static_cast<T*>(pool->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { pool->release(p, n * sizeof(T)); }

    // Rows added by resize() are left for the caller to write: zeroing them first
    // would touch every page twice.
    template <class U>
    void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }

    template <class U>
    bool operator==(const LargeArrayAllocator<U>& other) const { return pool == other.pool; }

    MemoryPool* pool = &default_memory_pool();
};

// Note: resize() leaves new elements of arithmetic type uninitialised.
template <class T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

}  // namespace quorvel

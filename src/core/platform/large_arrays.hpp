// Memory for arrays that grow to many megabytes: the value columns of a batch.
//
// Each page of fresh memory costs a fault when first written, and on a virtual
// machine a fault costs microseconds: filling 300 MB of columns in 4 KiB pages
// spent half of a decode in the kernel. Large blocks are therefore aligned to,
// and on Linux backed by, 2 MiB pages where the system allows it.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace quorvel {

// Blocks of at least this many octets are large.
inline constexpr std::size_t large_block_octets = std::size_t{2} << 20;

void* allocate_block(std::size_t octets);
void release_block(void* block, std::size_t octets);

template <class T>
struct LargeArrayAllocator {
    using value_type = T;

    LargeArrayAllocator() = default;
    template <class U>
    LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { release_block(p, n * sizeof(T)); }

    // Rows added by resize() are left for the caller to write: zeroing them first
    // would touch every page twice.
    template <class U>
    void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }

    template <class U>
    bool operator==(const LargeArrayAllocator<U>&) const { return true; }
};

// Note: resize() leaves new elements of arithmetic type uninitialised.
template <class T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

}  // namespace quorvel

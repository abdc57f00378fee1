#include "platform/large_arrays.hpp"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel {

namespace {

constexpr std::align_val_t large_alignment{large_block_octets};

// Asks for the block to be backed by huge pages; only advice, so a refusal is no error.
void advise_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t octets) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, octets, MADV_HUGEPAGE);
#endif
}

}  // namespace

void* allocate_block(std::size_t octets) {
    if (octets < large_block_octets) return ::operator new(octets);
    void* block = ::operator new(octets, large_alignment);
    advise_huge_pages(block, octets);
    return block;
}

void release_block(void* block, std::size_t octets) {
    if (octets < large_block_octets) ::operator delete(block);
    else ::operator delete(block, large_alignment);
}

}  // namespace quorvel

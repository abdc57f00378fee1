#include "platform/large_arrays.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace quorvel {

namespace {

constexpr std::align_val_t large_alignment{large_block_octets};
// Smaller blocks begin on a cache line, so that the rows streamed into the
// columns of a small batch fill whole lines too.
constexpr std::align_val_t line_alignment{64};

// Asks for the block to be backed by huge pages; only advice, so a refusal is no error.
void advise_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t octets) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, octets, MADV_HUGEPAGE);
#endif
}

// Tells the kernel that the block's contents are no longer needed: it may take
// its pages whenever it is short of memory, and until then they stay as they
// are. Only advice: a block is never read before it is written again.
void advise_free([[maybe_unused]] void* block, [[maybe_unused]] std::size_t octets) {
#if defined(__linux__) && defined(MADV_FREE)
    madvise(block, octets, MADV_FREE);
#endif
}

void give_back(void* block) { ::operator delete(block, large_alignment); }

// Freed large blocks, newest last.
class BlockCache {
public:
    // The smallest kept block of `size` octets to twice as many (the newest of
    // equals), or nullptr: batches of about the same size grow their columns
    // in steps of other sizes.
    void* take(std::size_t size) {
        std::lock_guard lock(mutex_);
        give_back_idle(std::chrono::steady_clock::now());
        auto best = kept_.end();
        for (auto at = kept_.begin(); at != kept_.end(); ++at)
            if (at->size >= size && at->size / 2 <= size && (best == kept_.end() || at->size <= best->size)) best = at;
        if (best == kept_.end()) return nullptr;
        void* block = best->block;
        if (best->size != size) lent_larger_[block] = best->size;
        octets_ -= best->size;
        kept_.erase(best);
        return block;
    }

    // Keeps `block`, of `size` octets unless it was lent larger, making way for
    // it by giving back the oldest; false when it is larger than the cache.
    bool keep(void* block, std::size_t size) {
        std::lock_guard lock(mutex_);
        if (const auto lent = lent_larger_.find(block); lent != lent_larger_.end()) {
            size = lent->second;
            lent_larger_.erase(lent);
        }
        const auto now = std::chrono::steady_clock::now();
        give_back_idle(now);
        if (size > limits_.octets) return false;
        while (octets_ + size > limits_.octets) give_back_oldest();
        advise_free(block, size);
        kept_.push_back({block, size, now});
        octets_ += size;
        start_sweeper();
        return true;
    }

    std::size_t octets() {
        std::lock_guard lock(mutex_);
        return octets_;
    }

    // A process forked while the sweeper holds the lock would find it held for
    // good in the child, which has no sweeper: the lock is taken around fork,
    // and the child starts a sweeper of its own when it next keeps a block.
    void survive_fork() {
#if defined(__unix__) || defined(__APPLE__)
        static BlockCache* forking = this;
        pthread_atfork([] { forking->mutex_.lock(); }, [] { forking->mutex_.unlock(); },
                       [] {
                           forking->sweeping_ = false;
                           forking->mutex_.unlock();
                       });
#endif
    }

    void set_limits(const BlockCacheLimits& limits) {
        std::lock_guard lock(mutex_);
        limits_ = limits;
        give_back_idle(std::chrono::steady_clock::now());
        while (octets_ > limits_.octets) give_back_oldest();
        kept_changed_.notify_all();  // a sweeper waiting by the old idle time
    }

    std::size_t give_back_all() {
        std::lock_guard lock(mutex_);
        const std::size_t given = octets_;
        while (!kept_.empty()) give_back_oldest();
        kept_changed_.notify_all();
        return given;
    }

private:
    struct Kept {
        void* block;
        std::size_t size;
        std::chrono::steady_clock::time_point since;
    };

    void give_back_oldest() {
        give_back(kept_.front().block);
        octets_ -= kept_.front().size;
        kept_.erase(kept_.begin());
    }
    void give_back_idle(std::chrono::steady_clock::time_point now) {
        while (!kept_.empty() && now - kept_.front().since > limits_.idle) give_back_oldest();
    }

    // Idle blocks go back when their time is up, not only when blocks are next
    // allocated or freed: a process that decoded once and went on with other
    // work would otherwise hold them for good. One thread sweeps while any block
    // is kept, and ends when none is left; the next block kept starts another.
    // Called with the lock held.
    void start_sweeper() {
        if (sweeping_) return;
        try {
            std::thread([this] { sweep(); }).detach();
            sweeping_ = true;
        } catch (const std::system_error&) {
            // No thread: idle blocks go back at the next allocation, as they always do.
        }
    }
    void sweep() {
        std::unique_lock lock(mutex_);
        for (;;) {
            give_back_idle(std::chrono::steady_clock::now());
            if (kept_.empty()) break;
            // Just past the moment the oldest block becomes idle.
            kept_changed_.wait_until(lock, kept_.front().since + limits_.idle + std::chrono::milliseconds(1));
        }
        sweeping_ = false;
    }

    std::mutex mutex_;
    std::condition_variable kept_changed_;
    bool sweeping_ = false;
    BlockCacheLimits limits_;
    std::vector<Kept> kept_;
    std::size_t octets_ = 0;
    std::unordered_map<void*, std::size_t> lent_larger_;  // blocks lent for fewer octets than they have
};

// Never destroyed: arrays may be freed by other static objects' destructors at exit.
BlockCache& block_cache() {
    static BlockCache* const cache = [] {
        auto* made = new BlockCache;
        made->survive_fork();
        return made;
    }();
    return *cache;
}

}  // namespace

std::size_t block_size_for(std::size_t octets) {
    const std::size_t pages = (octets + large_block_octets - 1) / large_block_octets;
    // Steps of an eighth of the power of two at or below `pages`, at least one page.
    const std::size_t step = std::max<std::size_t>(1, std::bit_floor(pages) / 8);
    return (pages + step - 1) / step * step * large_block_octets;
}

void* allocate_block(std::size_t octets) {
    if (octets < large_block_octets) return ::operator new(octets, line_alignment);
    // No system gives a quarter of the address space; rounding it up could wrap around.
    if (octets > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
    const std::size_t size = block_size_for(octets);
    if (void* kept = block_cache().take(size)) return kept;
    void* block = ::operator new(size, large_alignment);
    advise_huge_pages(block, size);
    return block;
}

void release_block(void* block, std::size_t octets) {
    if (octets < large_block_octets) return ::operator delete(block, line_alignment);
    if (!block_cache().keep(block, block_size_for(octets))) give_back(block);
}

std::size_t kept_block_octets() { return block_cache().octets(); }
std::size_t release_kept_blocks() { return block_cache().give_back_all(); }
void set_block_cache_limits(const BlockCacheLimits& limits) { block_cache().set_limits(limits); }

}  // namespace quorvel

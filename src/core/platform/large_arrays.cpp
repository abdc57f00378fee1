#include "platform/large_arrays.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <limits>
#include <memory>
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

}  // namespace

// Freed large blocks of one pool, newest last.
class MemoryPool::BlockCache {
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

    // Gives every block back and waits for the sweeper to end, before the cache goes.
    void close() {
        give_back_all();
        std::unique_lock lock(mutex_);
        kept_changed_.wait(lock, [&] { return !sweeping_; });
    }

    // A process forked while a sweeper holds a pool's lock would find it held
    // for good in the child, which has no sweeper: the locks of every pool are
    // taken around fork, and the child starts sweepers of its own as it keeps
    // blocks again.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork(bool in_child) {
        if (in_child) sweeping_ = false;
        mutex_.unlock();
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
        kept_changed_.notify_all();  // a pool that closes waits for this
    }

    std::mutex mutex_;
    std::condition_variable kept_changed_;
    bool sweeping_ = false;
    BlockCacheLimits limits_;
    std::vector<Kept> kept_;
    std::size_t octets_ = 0;
    std::unordered_map<void*, std::size_t> lent_larger_;  // blocks lent for fewer octets than they have
};

namespace {

// Every live pool, for the fork handlers.
struct LivePools {
    std::mutex mutex;
    std::vector<MemoryPool::BlockCache*> caches;

    LivePools() {
#if defined(__unix__) || defined(__APPLE__)
        pthread_atfork([] { live_pools().lock_all(); }, [] { live_pools().unlock_all(false); },
                       [] { live_pools().unlock_all(true); });
#endif
    }
    static LivePools& live_pools();
    void lock_all() {
        mutex.lock();
        for (MemoryPool::BlockCache* cache : caches) cache->lock_for_fork();
    }
    void unlock_all(bool in_child) {
        for (MemoryPool::BlockCache* cache : caches) cache->unlock_after_fork(in_child);
        mutex.unlock();
    }
};

// Never destroyed: pools that are never destroyed outlive it otherwise.
LivePools& LivePools::live_pools() {
    static LivePools* const pools = new LivePools;
    return *pools;
}

}  // namespace

MemoryPool::MemoryPool() : cache_(nullptr) {
    auto cache = std::make_unique<BlockCache>();
    LivePools& live = LivePools::live_pools();
    std::lock_guard lock(live.mutex);
    live.caches.push_back(cache.get());
    cache_ = cache.release();
}

MemoryPool::~MemoryPool() {
    {
        LivePools& live = LivePools::live_pools();
        std::lock_guard lock(live.mutex);
        std::erase(live.caches, cache_);
    }
    cache_->close();
    delete cache_;
}

void* MemoryPool::allocate(std::size_t octets) {
    if (octets < large_block_octets) return ::operator new(octets, line_alignment);
    // No system gives a quarter of the address space; rounding it up could wrap around.
    if (octets > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
    const std::size_t size = block_size_for(octets);
    if (void* kept = cache_->take(size)) return kept;
    void* block = ::operator new(size, large_alignment);
    advise_huge_pages(block, size);
    return block;
}

void MemoryPool::release(void* block, std::size_t octets) {
    if (octets < large_block_octets) return ::operator delete(block, line_alignment);
    if (!cache_->keep(block, block_size_for(octets))) give_back(block);
}

std::size_t MemoryPool::kept_octets() { return cache_->octets(); }
std::size_t MemoryPool::release_kept() { return cache_->give_back_all(); }
void MemoryPool::set_limits(const BlockCacheLimits& limits) { cache_->set_limits(limits); }

// Never destroyed: arrays may be freed by other static objects' destructors at exit.
MemoryPool& default_memory_pool() {
    static MemoryPool* const pool = new MemoryPool;
    return *pool;
}

std::size_t block_size_for(std::size_t octets) {
    const std::size_t pages = (octets + large_block_octets - 1) / large_block_octets;
    // Steps of an eighth of the power of two at or below `pages`, at least one page.
    const std::size_t step = std::max<std::size_t>(1, std::bit_floor(pages) / 8);
    return (pages + step - 1) / step * step * large_block_octets;
}

void* allocate_block(std::size_t octets) { return default_memory_pool().allocate(octets); }
void release_block(void* block, std::size_t octets) { default_memory_pool().release(block, octets); }
std::size_t kept_block_octets() { return default_memory_pool().kept_octets(); }
std::size_t release_kept_blocks() { return default_memory_pool().release_kept(); }
void set_block_cache_limits(const BlockCacheLimits& limits) { default_memory_pool().set_limits(limits); }

}  // namespace quorvel

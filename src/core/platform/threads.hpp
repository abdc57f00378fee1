// Work shared over a few threads for the length of one call.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace quorvel {

// Runs part(p) for p in [0, parts): part 0 on the calling thread, each other
// part on a thread of its own, and returns when all are done. A part must not
// throw: an exception that leaves a thread ends the process.
template <class Part>
void run_parts(std::size_t parts, const Part& part) {
    std::vector<std::thread> pool;
    // Joined however this call ends, even when a thread cannot be started.
    struct JoinAll {
        std::vector<std::thread>& pool;
        ~JoinAll() {
            for (std::thread& t : pool) t.join();
        }
    } join_all{pool};
    pool.reserve(parts);
    for (std::size_t p = 1; p < parts; ++p) pool.emplace_back([&part, p] { part(p); });
    part(0);
}

}  // namespace quorvel

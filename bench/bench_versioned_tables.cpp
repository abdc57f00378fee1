// Time to read the versioned table store once, to give one version's TableSet
// from it, and to read the bundled code/flag tables (best of N runs each).
// Build: cmake -S . -B build/bench -G Ninja -DQUORVEL_MODULE=OFF -DQUORVEL_BENCH=ON
//        && cmake --build build/bench --target bench_versioned_tables
// Run:   build/bench/bench_versioned_tables [store-dir] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tables/versioned_tables.hpp"
#include "tables/wmo_code_flag_tables.hpp"

namespace {

using quorvel::describe;

// Runs work repeats times and returns the fastest run in milliseconds on the steady clock, which
// keeps other load's noise out; main keeps repeats at 1 or more, so the 1e300 start is always
// replaced.
template <class Work>
double best_ms(int repeats, Work work) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tables_dir = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables";
    const std::string store_dir = argc > 1 ? argv[1] : tables_dir + "/wmo_versions";
    // atoi gives 0 for text that is not a number, so "abc" becomes 0 and then 1 run.
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    // This untimed load checks that the store can be read and keeps the store that the table_set
    // timings use.
    auto loaded = quorvel::VersionedTables::load(store_dir);
    if (!loaded.ok()) {
        std::fprintf(stderr, "%s\n", describe(loaded.error()).c_str());
        return 1;
    }
    const quorvel::VersionedTables& store = loaded.value();

    // Each timed load throws its result away, error or not.
    const double read_ms = best_ms(repeats, [&] { (void)quorvel::VersionedTables::load(store_dir); });
    std::printf("read store (versions %d-%d): %.2f ms\n", store.oldest_version(), store.newest_version(), read_ms);

    for (const int version : {store.oldest_version(), 30, 31, store.newest_version()}) {
        std::size_t elements = 0;
        // elements keeps the count from the last run, for the printout.
        const double ms = best_ms(repeats, [&] { elements = store.table_set(version).elements.size(); });
        std::printf("table_set(%d): %zu elements, %.3f ms\n", version, elements, ms);
    }
    double all_ms = best_ms(repeats, [&] {
        for (int v = store.oldest_version(); v <= store.newest_version(); ++v) (void)store.table_set(v);
    });
    // The per-version figure divides by the inclusive count: versions 2 to 5 make four calls.
    std::printf("table_set of every version: %.2f ms (%.3f ms each)\n", all_ms,
                all_ms / (store.newest_version() - store.oldest_version() + 1));

    const std::string v45 = tables_dir + "/wmo_bufr4_v45";
    std::size_t code_tables = 0;
    const double code_ms = best_ms(repeats, [&] {
        auto read = quorvel::read_wmo_code_flag_tables(v45);
        // A read that fails counts as zero tables and does not stop the run.
        code_tables = read.ok() ? read.value().size() : 0;
    });
    std::printf("read_wmo_code_flag_tables(v45): %zu tables, %.2f ms\n", code_tables, code_ms);
    const double v45_ms = best_ms(repeats, [&] { (void)quorvel::TableSet::from_bufr4_45(v45); });
    std::printf("TableSet::from_bufr4_45 (for comparison): %.2f ms\n", v45_ms);
    return 0;
}

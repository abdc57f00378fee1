// Runs of consecutive messages that threads decode, and their placement in
// the batch's columns in message order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "batch/batch_result.hpp"
#include "batch/row_staging.hpp"

namespace quorvel {

// Splits the messages into runs of consecutive messages for `threads` threads
// to take in turn: about eight per thread, so that a thread that waits for the
// one before it to finish waits briefly, and at most 16 KiB of messages each,
// so that what a run decodes stays in a core's caches until it is written out
// (dense compressed data gives three values an octet, and its cells take 24
// octets a value: about a megabyte). The ends of the runs, ascending.
std::vector<std::size_t> split_into_runs(const std::vector<MessageRecord>& messages, unsigned threads);

// Lays the runs of messages that threads decode out in the batch's columns, in
// message order, as each run's turn comes. A run's turn only gives it its place;
// its rows are written there (copied, or laid out from a compressed message's
// cells) while the next runs take theirs. The columns move (to grow) only when
// no run is being written.
class RunsInOrder {
public:
    RunsInOrder(BatchResult& batch, std::size_t octets_in_all) : batch_(batch), octets_in_all_(octets_in_all) {}

    // Waits for the turn of run `index` (messages `messages`, decoded into
    // `run` with code meanings `meanings`, its compressed messages' rows in
    // `later`), then places it. False when the batch was stopped.
    bool place(std::size_t index, std::span<MessageRecord> messages, const ValueColumns& run,
               const RowsToLayOut& later, const std::vector<CodeMeaning>& meanings);
    // No run will be placed any more: a thread failed.
    void stop();

private:
    void make_room(std::size_t rows);
    void add_meanings(const std::vector<CodeMeaning>& meanings, const std::vector<std::int32_t>& element_number);

    BatchResult& batch_;
    const std::size_t octets_in_all_;
    std::size_t octets_done_ = 0;
    std::unordered_set<std::uint64_t> meanings_seen_;  // element << 40 | raw, as CodeMeaningsFound keys them

    std::mutex turn_mutex_;
    std::condition_variable turn_changed_;
    std::size_t turn_ = 0;  // the run to place next
    bool stopped_ = false;
    // Held shared while a run's rows are written and exclusively while the columns move.
    std::shared_mutex columns_moving_;
};

}  // namespace quorvel

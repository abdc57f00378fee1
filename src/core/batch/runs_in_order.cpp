#include "batch/runs_in_order.hpp"

#include <algorithm>

namespace quorvel {

std::vector<std::size_t> split_into_runs(const std::vector<MessageRecord>& messages, unsigned threads) {
    const std::size_t per_run = std::clamp<std::size_t>(octets_of(messages) / (std::size_t{threads} * 8), 1, 16 << 10);
    std::vector<std::size_t> ends;
    std::size_t octets = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        octets += messages[i].found.length;
        if (octets >= per_run || i + 1 == messages.size()) {
            ends.push_back(i + 1);
            octets = 0;
        }
    }
    return ends;
}

bool RunsInOrder::place(std::size_t index, std::span<MessageRecord> messages, const ValueColumns& run,
                        const RowsToLayOut& later, const std::vector<CodeMeaning>& meanings) {
    std::unique_lock turn(turn_mutex_);
    turn_changed_.wait(turn, [&] { return turn_ == index || stopped_; });
    if (stopped_) return false;
    ValueColumns& out = batch_.values;
    const std::size_t first_row = out.size();
    const std::size_t first_subset = out.subset_starts.size();
    octets_done_ += octets_of(messages);
    make_room(run.size());
    std::vector<std::int32_t> element_number;
    for (const ElementEntry& e : run.elements.entries()) element_number.push_back(out.elements.number_of(e.element, e.tables));
    append_subsets_and_texts(run, first_row, out);
    out.add_rows(run.size());
    for (MessageRecord& record : messages) {
        record.first_value += first_row;
        record.first_subset += first_subset;
    }
    add_meanings(meanings, element_number);
    // Nobody moves the columns while this thread holds the turn, so the writing
    // may begin before it hands the turn on.
    std::shared_lock copying(columns_moving_);
    const ValueColumns::RowsAt into = out.rows_at(first_row);
    ++turn_;
    turn.unlock();
    turn_changed_.notify_all();
    lay_out_run(run, later, element_number, into);
    return true;
}

void RunsInOrder::stop() {
    {
        std::lock_guard turn(turn_mutex_);
        stopped_ = true;
    }
    turn_changed_.notify_all();
}

void RunsInOrder::make_room(std::size_t rows) {
    ValueColumns& out = batch_.values;
    // Room is made as soon as the guess outgrows it, while few rows have to move.
    const std::size_t target = capacity_to_grow_to(out.size() + rows, out.capacity(), octets_done_, octets_in_all_);
    if (target == 0) return;
    std::unique_lock moving(columns_moving_);
    out.reserve(target);
}

// The meanings of a run, numbered as the batch numbers elements; each pair
// once in the batch, in the order a single thread would have found them.
void RunsInOrder::add_meanings(const std::vector<CodeMeaning>& meanings, const std::vector<std::int32_t>& element_number) {
    for (CodeMeaning m : meanings) {
        m.element = element_number[static_cast<std::size_t>(m.element)];
        const bool keyed = m.raw < CodeMeaningsFound::keyed_raws;
        if (!keyed || meanings_seen_.insert((static_cast<std::uint64_t>(m.element) << 40) | m.raw).second)
            batch_.meanings.push_back(m);
    }
}

}  // namespace quorvel

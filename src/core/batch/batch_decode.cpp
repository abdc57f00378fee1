#include "batch/batch_decode.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "batch/runs_in_order.hpp"
#include "data/decoder.hpp"
#include "data/replay.hpp"
#include "platform/threads.hpp"

namespace quorvel {

namespace {

// Every marker of every buffer, as records in buffer order. Many buffers are
// scanned on several threads: an archive of small files holds tens of
// thousands of messages, and one thread that found and recorded them all
// would keep the others waiting.
std::vector<MessageRecord> find_messages(std::span<const Bytes> buffers, unsigned threads) {
    const std::size_t parts = threads_for(buffers.size(), 64, threads);
    std::atomic<bool> out_of_memory{false};
    // Threads take buffers in turn, and each buffer's part of the work is done once.
    const auto each_buffer = [&](const auto& work) {
        std::atomic<std::size_t> next{0};
        run_parts(parts, [&](std::size_t) {
            try {
                for (std::size_t b = next++; b < buffers.size() && !out_of_memory; b = next++) work(b);
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
        });
        if (out_of_memory) throw std::bad_alloc();
    };
    std::vector<std::vector<FoundMessage>> found(buffers.size());
    each_buffer([&](std::size_t b) { found[b] = scan_messages(buffers[b], b); });
    std::vector<std::size_t> first(buffers.size() + 1, 0);  // each buffer's first record
    for (std::size_t b = 0; b < buffers.size(); ++b) first[b + 1] = first[b] + found[b].size();
    std::vector<MessageRecord> records(first.back());
    each_buffer([&](std::size_t b) {
        for (std::size_t k = 0; k < found[b].size(); ++k) records[first[b] + k].found = std::move(found[b][k]);
        found[b] = std::vector<FoundMessage>();  // its memory, not only its entries
    });
    return records;
}

}  // namespace

// The tables found for the last message a thread read: archives hold runs of
// messages of one table choice, and asking the chooser takes its lock.
struct LastTables {
    std::optional<TableChoice> choice;
    const TableSet* tables = nullptr;

    Result<const TableSet*> for_message(TableChooser& chooser, const BufrMessage& message) {
        const TableChoice wanted = table_choice(message);
        if (choice == wanted) return tables;
        QV_ASSIGN(const TableSet* found, chooser.tables_for(message));
        choice = wanted;
        tables = found;
        return found;
    }
};

namespace {

// A descriptor the tables lack says which tables were looked in.
BufrError explained(BufrError error, const TableChooser& chooser, const BufrMessage& message) {
    if (!error.is<error_kind::ElementNotFound>() && !error.is<error_kind::SequenceNotFound>()) return error;
    const std::string where = chooser.tables_looked_in(message);
    if (where.empty()) return error;
    return no_tables(describe(error) + " (" + where + ")");
}

}  // namespace

// What a thread keeps from message to message: the Table B entries it wants,
// the entries and tables it looked up last, and the reads of the last subset it
// walked, which alike subsets of the next messages repeat (a day of one-report
// SYNOP messages reads one subset thousands of times).
struct Reader {
    explicit Reader(const KeptValues& kept) { keep(kept); }
    // Set for a decode that keeps `kept`. The tables last looked up are
    // forgotten (the next call may ask another chooser); the looked-up
    // entries and the plan name their own tables, so they stay.
    void keep(const KeptValues& kept) {
        only.reset();
        if (kept.table_b_only) only.emplace(kept.labels);
        last_tables = LastTables{};
    }
    ElementLabels* labels() { return only ? &*only : nullptr; }

    std::optional<ElementLabels> only;
    ElementLookup elements;
    LastTables last_tables;
    DecodePlan plan;
};

KeptReaders::KeptReaders() = default;
KeptReaders::~KeptReaders() = default;

std::unique_ptr<Reader> KeptReaders::take(const KeptValues& kept) {
    std::unique_ptr<Reader> reader;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            reader = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!reader) return std::make_unique<Reader>(kept);
    reader->keep(kept);
    return reader;
}

void KeptReaders::give_back(std::unique_ptr<Reader> reader) {
    // A plan holds about 70 octets a read: a reader whose plan holds more than
    // 32,768 reads (a TEMP message of high resolution) goes, and so do readers
    // beyond 16, so that at most some 40 MB stay kept.
    constexpr std::size_t most_planned_reads = std::size_t{1} << 15;
    constexpr std::size_t most_idle = 16;
    if (reader->plan.reads().size() > most_planned_reads) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < most_idle) idle_.push_back(std::move(reader));
}

std::size_t KeptReaders::forget() {
    std::vector<std::unique_ptr<Reader>> going;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        going.swap(idle_);
    }
    return going.size();
}

namespace {

// A thread's Reader for one call: from `readers` when given, and given back
// there when the call ends without an exception (one that stops a message
// half-way may leave its plan half-made).
class ReaderForCall {
public:
    ReaderForCall(KeptReaders* readers, const KeptValues& kept)
        : readers_(readers), reader_(readers ? readers->take(kept) : std::make_unique<Reader>(kept)),
          exceptions_(std::uncaught_exceptions()) {}
    ~ReaderForCall() {
        if (readers_ != nullptr && std::uncaught_exceptions() == exceptions_) readers_->give_back(std::move(reader_));
    }
    ReaderForCall(const ReaderForCall&) = delete;
    ReaderForCall& operator=(const ReaderForCall&) = delete;
    Reader& operator*() { return *reader_; }

private:
    KeptReaders* readers_;
    std::unique_ptr<Reader> reader_;
    int exceptions_;
};

// Reads the data of a message whose header was read, with the tables chosen
// for it; a message that fails leaves the columns as they were at `before`.
void read_data(Bytes bytes, TableChooser& chooser, Reader& reader, MessageRecord& record,
               const ValueColumns::Mark& before, ValueColumns& values, ValueColumnsSink& sink) {
    auto tables = reader.last_tables.for_message(chooser, *record.header);
    if (!tables.ok()) {
        record.error = std::move(tables).error();
        return;
    }
    record.tables = tables.value();
    const BufrMessage& m = *record.header;
    sink.next_message(*record.tables);
    const Bytes data = bytes.subspan(m.section4_data_offset, m.section4_data_length);
    Status decoded =
        decode_section4_replaying(data_description(m), *record.tables, data, sink, reader.elements, reader.plan);
    if (!decoded.ok()) {
        record.error = explained(std::move(decoded).error(), chooser, m);
        values.roll_back(before);
        return;
    }
    sink.end_message();
    record.uniform_places = sink.uniform_places();
    record.data_tail = data_tail(data, sink.data_bits());
    record.values = values.size() - before.rows;
    record.subsets = values.subset_starts.size() - before.subsets;
}

// Decodes one message into the sink's columns; a message that fails leaves
// them as it found them. The record's first_value and first_subset count
// within those columns.
void decode_one(Bytes buffer, TableChooser& chooser, Reader& reader, MessageRecord& record, ValueColumns& values,
                ValueColumnsSink& sink) {
    const FoundMessage& found = record.found;
    const ValueColumns::Mark before = values.mark();
    record.first_value = before.rows;
    record.first_subset = before.subsets;
    if (found.frame_error) {
        record.error = found.frame_error;
        return;
    }
    const Bytes bytes = buffer.subspan(found.offset, found.length);
    auto header = parse_message_any_edition(bytes, OddDescriptorOctet::pass_over);
    if (!header.ok()) {
        record.error = std::move(header).error();
        return;
    }
    record.header = std::move(header).value();
    read_data(bytes, chooser, reader, record, before, values, sink);
    // Let go here, on the thread that read the message, rather than one by
    // one when the batch is dropped.
    record.header->unexpanded_descriptors = std::vector<std::uint32_t>();
}

void reserve_for_rest(ValueColumns& values, std::size_t octets_done, std::size_t octets_in_all) {
    const std::size_t target = capacity_to_grow_to(values.size(), values.capacity(), octets_done, octets_in_all);
    if (target != 0) values.reserve(target);
}

// Decodes `messages` through `sink` into `values`, which keep their rows in one
// piece: room is made as they go for the values of `octets_in_all` octets of
// messages.
void decode_messages(std::span<const Bytes> buffers, TableChooser& chooser, std::span<MessageRecord> messages,
                     std::size_t octets_in_all, const std::atomic<bool>& stop, Reader& reader, ValueColumns& values,
                     ValueColumnsSink& sink) {
    std::size_t octets_done = 0;
    for (MessageRecord& record : messages) {
        if (stop) break;
        reserve_for_rest(values, octets_done, octets_in_all);
        decode_one(buffers[record.found.source], chooser, reader, record, values, sink);
        octets_done += record.found.length;
    }
    sink.drop_unfinished_message();  // a last message that failed
}

// What one thread does: takes the next run, decodes it into columns of its
// own (kept from run to run, so their pages stay warm) and compressed messages'
// cells, and places it.
void decode_runs(std::span<const Bytes> buffers, TableChooser& chooser, const std::vector<std::size_t>& ends,
                 const KeptValues& kept, std::atomic<std::size_t>& next_run,
                 std::atomic<bool>& out_of_memory, RunsInOrder& order, std::vector<MessageRecord>& messages,
                 MemoryPool& pool, KeptReaders* readers) {
    try {
        ReaderForCall lent(readers, kept);
        Reader& reader = *lent;
        ValueColumns run(pool);
        RowsToLayOut later;
        for (std::size_t r = next_run++; r < ends.size() && !out_of_memory; r = next_run++) {
            const std::size_t first = r == 0 ? 0 : ends[r - 1];
            const std::span<MessageRecord> run_messages(messages.data() + first, ends[r] - first);
            run.roll_back(ValueColumns::Mark{});
            later.count = 0;
            ValueColumnsSink sink(run, reader.labels(), &later);
            if (kept.replication_marks) sink.keep_replication_marks();
            if (!kept.meanings) sink.leave_meanings();
            decode_messages(buffers, chooser, run_messages, octets_of(run_messages), out_of_memory, reader, run, sink);
            if (!order.place(r, run_messages, run, later, sink.meanings().found)) break;
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
        order.stop();
    } catch (...) {
        order.stop();  // so that no other thread waits for this one's turn
        throw;
    }
}

}  // namespace

BatchResult decode_batch(std::span<const Bytes> buffers, TableChooser& chooser, unsigned threads,
                         const KeptValues& kept, MemoryPool& pool, KeptReaders* readers) {
    BatchResult result;
    result.values = ValueColumns(pool);
    try {
        result.messages = find_messages(buffers, threads);
    } catch (const std::bad_alloc&) {
        result.out_of_memory = true;
        return result;
    }
    const std::size_t octets_in_all = octets_of(result.messages);
    std::atomic<bool> out_of_memory{false};
    const std::vector<std::size_t> ends = split_into_runs(result.messages, std::max(1u, threads));
    const std::size_t thread_count = std::min<std::size_t>(threads, ends.size());
    if (thread_count <= 1) {
        // One thread writes each row straight to its place.
        try {
            ReaderForCall lent(readers, kept);
            Reader& reader = *lent;
            ValueColumnsSink sink(result.values, reader.labels());
            if (kept.replication_marks) sink.keep_replication_marks();
            if (!kept.meanings) sink.leave_meanings();
            decode_messages(buffers, chooser, result.messages, octets_in_all, out_of_memory, reader, result.values,
                            sink);
            result.meanings = std::move(sink.meanings().found);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    } else {
        // Threads take runs of consecutive messages in turn and lay each out
        // after the one before, so results stay in message order.
        RunsInOrder order(result, octets_in_all);
        std::atomic<std::size_t> next_run{0};
        run_parts(thread_count, [&](std::size_t) {
            decode_runs(buffers, chooser, ends, kept, next_run, out_of_memory, order, result.messages, pool, readers);
        });
    }
    result.out_of_memory = out_of_memory;
    return result;
}

namespace {

// The positions of the rows of messages [first, end), in place.
void places_of(const BatchResult& batch, std::size_t first, std::size_t end, RowPlaces& out) {
    const LargeArray<std::uint64_t>& starts = batch.values.subset_starts;
    for (std::size_t m = first; m < end; ++m) {
        const MessageRecord& record = batch.messages[m];
        const std::size_t end_row = record.first_value + record.values;
        for (std::size_t k = 0; k < record.subsets; ++k) {
            const std::size_t s = record.first_subset + k;
            const std::size_t stop = k + 1 < record.subsets ? starts[s + 1] : end_row;
            const auto number = static_cast<std::int32_t>(k + 1);
            for (std::size_t row = starts[s]; row < stop; ++row) {
                out.subset[row] = number;
                out.position[row] = static_cast<std::int32_t>(row - starts[s] + 1);
            }
        }
    }
}

}  // namespace

RowPlaces row_places(const BatchResult& batch, unsigned threads) {
    const std::size_t rows = batch.values.size();
    const LargeArrayAllocator<std::int32_t> memory(batch.values.pool());
    RowPlaces out{LargeArray<std::int32_t>(rows, memory), LargeArray<std::int32_t>(rows, memory)};
    // Messages are split where the rows before them pass an equal share.
    const std::size_t parts = threads_for_rows(rows, threads);
    std::vector<std::size_t> ends;
    for (std::size_t m = 0; m < batch.messages.size() && ends.size() + 1 < parts; ++m)
        if (batch.messages[m].first_value * parts >= rows * (ends.size() + 1)) ends.push_back(m);
    ends.push_back(batch.messages.size());
    run_parts(ends.size(), [&](std::size_t part) { places_of(batch, part == 0 ? 0 : ends[part - 1], ends[part], out); });
    return out;
}

}  // namespace quorvel

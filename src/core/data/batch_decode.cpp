#include "data/batch_decode.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <new>
#include <shared_mutex>

#include "data/decoder.hpp"
#include "platform/threads.hpp"

namespace quorvel {

namespace {

// memchr finds each candidate "B" at memory speed; the other three octets are compared after.
std::size_t find_marker(Bytes buffer, std::size_t from) {
    const std::uint8_t* const begin = buffer.data();
    const std::uint8_t* const end = begin + buffer.size();
    for (const std::uint8_t* p = begin + from; end - p >= 4; ++p) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 'B', static_cast<std::size_t>(end - p) - 3));
        if (p == nullptr) break;
        if (std::memcmp(p, "BUFR", 4) == 0) return static_cast<std::size_t>(p - begin);
    }
    return buffer.size();
}

std::optional<BufrError> frame_error_of(Bytes buffer, std::size_t marker, std::size_t declared) {
    const std::size_t available = buffer.size() - marker;
    if (available < 8 || declared < 8) return BufrError{error_kind::MessageTooShort{}};
    if (declared > available) return BufrError{error_kind::TruncatedSection{0, marker}};
    if (std::memcmp(buffer.data() + marker + declared - 4, "7777", 4) != 0) return BufrError{error_kind::BadTerminator{}};
    return std::nullopt;
}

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

// A descriptor the tables lack says which tables were looked in.
BufrError explained(BufrError error, const TableChooser& chooser, const BufrMessage& message) {
    if (!error.is<error_kind::ElementNotFound>() && !error.is<error_kind::SequenceNotFound>()) return error;
    const std::string where = chooser.tables_looked_in(message);
    if (where.empty()) return error;
    return no_tables(describe(error) + " (" + where + ")");
}

// Reads the data of a message whose header was read, with the tables chosen
// for it; a message that fails leaves the columns as they were at `before`.
void read_data(Bytes bytes, TableChooser& chooser, LastTables& last, MessageRecord& record,
               const ValueColumns::Mark& before, ValueColumns& values, ValueColumnsSink& sink, ElementLookup& elements) {
    auto tables = last.for_message(chooser, *record.header);
    if (!tables.ok()) {
        record.error = std::move(tables).error();
        return;
    }
    record.tables = tables.value();
    const BufrMessage& m = *record.header;
    sink.next_message(*record.tables);
    Status decoded = decode_section4(data_description(m), *record.tables,
                                     bytes.subspan(m.section4_data_offset, m.section4_data_length), sink, elements);
    if (!decoded.ok()) {
        record.error = explained(std::move(decoded).error(), chooser, m);
        values.roll_back(before);
        return;
    }
    sink.end_message();
    record.values = values.size() - before.rows;
    record.subsets = values.subset_starts.size() - before.subsets;
}

// Decodes one message into the sink's columns; a message that fails leaves
// them as it found them. The record's first_value and first_subset count
// within those columns.
void decode_one(Bytes buffer, TableChooser& chooser, LastTables& last, MessageRecord& record, ValueColumns& values,
                ValueColumnsSink& sink, ElementLookup& elements) {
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
    read_data(bytes, chooser, last, record, before, values, sink, elements);
    // Let go here, on the thread that read the message, rather than one by
    // one when the batch is dropped.
    record.header->unexpanded_descriptors = std::vector<std::uint32_t>();
}

void reserve_for_rest(ValueColumns& values, std::size_t octets_done, std::size_t octets_in_all) {
    const std::size_t target = capacity_to_grow_to(values.size(), values.capacity(), octets_done, octets_in_all);
    if (target != 0) values.reserve(target);
}

std::size_t octets_of(std::span<const MessageRecord> messages) {
    std::size_t octets = 0;
    for (const MessageRecord& m : messages) octets += m.found.length;
    return octets;
}

// Splits the messages into runs of consecutive messages for `threads` threads
// to take in turn: about eight per thread, so that a thread that waits for the
// one before it to finish waits briefly, and at most 16 KiB of messages each,
// so that what a run decodes stays in a core's caches until it is written out
// (dense compressed data gives three values an octet, and its cells take 24
// octets a value: about a megabyte). The ends of the runs, ascending.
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

}  // namespace

std::vector<FoundMessage> scan_messages(Bytes buffer, std::size_t source) {
    std::vector<FoundMessage> found;
    std::size_t start = 0;
    while (buffer.size() - start >= 4) {
        const std::size_t marker = find_marker(buffer, start);
        if (marker == buffer.size()) break;
        FoundMessage m;
        m.source = source;
        m.offset = marker;
        const std::size_t available = buffer.size() - marker;
        if (available >= 8) {
            m.length = (std::size_t{buffer[marker + 4]} << 16) | (std::size_t{buffer[marker + 5]} << 8) |
                       buffer[marker + 6];
            m.edition = buffer[marker + 7];
        }
        m.frame_error = frame_error_of(buffer, marker, m.length);
        start = m.frame_error ? marker + 4 : marker + m.length;
        found.push_back(std::move(m));
    }
    return found;
}

Result<const TableSet*> DefinitionsTables::tables_for(const BufrMessage& message) {
    const TableChoice choice = table_choice(message);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, tables] : loaded_)
        if (known == choice) return static_cast<const TableSet*>(tables.get());
    QV_ASSIGN(TableSet tables, TableSet::from_eccodes_definitions(root_, choice));
    loaded_.emplace_back(choice, std::make_unique<TableSet>(std::move(tables)));
    return static_cast<const TableSet*>(loaded_.back().second.get());
}

Result<std::unique_ptr<BundledTables>> BundledTables::load(const std::string& store_dir,
                                                          const std::string& code_flag_dir,
                                                          const std::string& local_dir) {
    QV_ASSIGN(VersionedTables store, VersionedTables::load(store_dir));
    QV_ASSIGN(CodeTables code_tables, read_wmo_code_flag_tables(code_flag_dir));
    LocalTablesIndex local;
    if (!local_dir.empty()) {
        QV_ASSIGN(local, LocalTablesIndex::scan(local_dir));
    }
    return std::unique_ptr<BundledTables>(
        new BundledTables(std::move(store), std::move(code_tables), std::move(local)));
}

std::optional<LocalTablesEntry> BundledTables::local_tables_for(const BufrMessage& message) const {
    return choose_local_tables(local_.entries(), table_choice(message));
}

Result<const TableSet*> BundledTables::tables_for(const BufrMessage& message) {
    if (message.master_table_number != 0)
        return no_tables("master table " + std::to_string(message.master_table_number) +
                           " is not among the bundled tables (WMO master table 0); give a definitions root");
    const int version = store_.version_for(message.master_tables_version_number);
    const std::optional<LocalTablesEntry> local = local_tables_for(message);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Made& made : made_)
        if (made.version == version && made.local == local) return static_cast<const TableSet*>(made.tables.get());
    auto tables = std::make_unique<TableSet>(store_.table_set(version));
    for (const auto& [code, table] : code_tables_) tables->insert_code_table(code, table);
    // Local entries come last: where a centre's table gives a code the WMO
    // tables also have, the centre's entry is the one its messages were written with.
    if (local) QV_TRY(load_local_tables(*tables, local_.directory_of(*local)));
    made_.push_back({version, local, std::move(tables)});
    return static_cast<const TableSet*>(made_.back().tables.get());
}

std::string BundledTables::tables_looked_in(const BufrMessage& message) const {
    const std::optional<LocalTablesEntry> local = local_tables_for(message);
    std::string text = "centre " + std::to_string(message.originating_centre) + ", sub-centre " +
                       std::to_string(message.originating_subcentre) + ", local tables version " +
                       std::to_string(message.local_tables_version_number) + ": read with the bundled WMO tables version " +
                       std::to_string(store_.version_for(message.master_tables_version_number));
    if (local)
        text += " and the bundled local tables " + local->version + "/" + std::to_string(local->centre) + "/" +
                std::to_string(local->subcentre);
    else
        text += " and no local tables";
    return text + "; " + describe_local_tables_of(local_.entries(), message.originating_centre) +
           "; a definitions root of your own (definitions=, --definitions) can give other tables";
}

namespace {

// What a thread keeps from message to message.
struct Reader {
    explicit Reader(const std::unordered_set<std::string>* labels) {
        if (labels != nullptr) only.emplace(*labels);
    }
    ElementLabels* labels() { return only ? &*only : nullptr; }

    std::optional<ElementLabels> only;
    ElementLookup elements;
    LastTables last_tables;
};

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
        decode_one(buffers[record.found.source], chooser, reader.last_tables, record, values, sink, reader.elements);
        octets_done += record.found.length;
    }
    sink.drop_unfinished_message();  // a last message that failed
}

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

// What one thread does: takes the next run, decodes it into columns of its
// own (kept from run to run, so their pages stay warm) and compressed messages'
// cells, and places it.
void decode_runs(std::span<const Bytes> buffers, TableChooser& chooser, const std::vector<std::size_t>& ends,
                 const std::unordered_set<std::string>* labels, std::atomic<std::size_t>& next_run,
                 std::atomic<bool>& out_of_memory, RunsInOrder& order, std::vector<MessageRecord>& messages) {
    try {
        Reader reader(labels);
        ValueColumns run;
        RowsToLayOut later;
        for (std::size_t r = next_run++; r < ends.size() && !out_of_memory; r = next_run++) {
            const std::size_t first = r == 0 ? 0 : ends[r - 1];
            const std::span<MessageRecord> run_messages(messages.data() + first, ends[r] - first);
            run.roll_back(ValueColumns::Mark{});
            later.count = 0;
            ValueColumnsSink sink(run, reader.labels(), &later);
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

std::size_t capacity_to_grow_to(std::size_t rows, std::size_t capacity, std::size_t octets_done,
                                std::size_t octets_in_all) {
    double guess = 0;
    if (octets_done > 0 && rows > 0) {
        guess = static_cast<double>(rows) / static_cast<double>(octets_done) * static_cast<double>(octets_in_all);
        // A first message of many values per octet must not reserve gigabytes at once.
        guess = std::min(guess, std::max(8.0 * static_cast<double>(std::max(capacity, rows)), double{1 << 20}));
    }
    if (rows <= capacity && guess <= static_cast<double>(capacity)) return 0;
    // A quarter more than the guess, so that a guess that wavers a little does
    // not make the columns grow again; and half as much again at least, so that
    // guesses that keep falling short cost few copies.
    return std::max({rows, static_cast<std::size_t>(guess * 1.25), capacity + capacity / 2});
}

BatchResult decode_batch(std::span<const Bytes> buffers, TableChooser& chooser, unsigned threads,
                         const std::unordered_set<std::string>* labels) {
    BatchResult result;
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
            Reader reader(labels);
            ValueColumnsSink sink(result.values, reader.labels());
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
            decode_runs(buffers, chooser, ends, labels, next_run, out_of_memory, order, result.messages);
        });
    }
    result.out_of_memory = out_of_memory;
    return result;
}

namespace {

// The positions of the rows of messages [first, end), in place.
void positions_of(const BatchResult& batch, std::size_t first, std::size_t end, LargeArray<std::int32_t>& out) {
    const LargeArray<std::uint64_t>& starts = batch.values.subset_starts;
    for (std::size_t m = first; m < end; ++m) {
        const MessageRecord& record = batch.messages[m];
        const std::size_t end_row = record.first_value + record.values;
        for (std::size_t k = 0; k < record.subsets; ++k) {
            const std::size_t s = record.first_subset + k;
            const std::size_t stop = k + 1 < record.subsets ? starts[s + 1] : end_row;
            for (std::size_t row = starts[s]; row < stop; ++row) out[row] = static_cast<std::int32_t>(row - starts[s] + 1);
        }
    }
}

}  // namespace

LargeArray<std::int32_t> value_positions(const BatchResult& batch, unsigned threads) {
    const std::size_t rows = batch.values.size();
    LargeArray<std::int32_t> out;
    out.resize(rows);
    // Messages are split where the rows before them pass an equal share.
    const std::size_t parts = threads_for_rows(rows, threads);
    std::vector<std::size_t> ends;
    for (std::size_t m = 0; m < batch.messages.size() && ends.size() + 1 < parts; ++m)
        if (batch.messages[m].first_value * parts >= rows * (ends.size() + 1)) ends.push_back(m);
    ends.push_back(batch.messages.size());
    run_parts(ends.size(), [&](std::size_t part) { positions_of(batch, part == 0 ? 0 : ends[part - 1], ends[part], out); });
    return out;
}

}  // namespace quorvel

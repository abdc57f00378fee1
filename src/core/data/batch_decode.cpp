#include "data/batch_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "data/decoder.hpp"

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
    auto header = parse_message_any_edition(bytes);
    if (!header.ok()) {
        record.error = std::move(header).error();
        return;
    }
    record.header = std::move(header).value();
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
        record.error = std::move(decoded).error();
        values.roll_back(before);
        return;
    }
    sink.end_message();
    record.values = values.size() - before.rows;
    record.subsets = values.subset_starts.size() - before.subsets;
}

// Makes room for the values of the messages still to come, guessed from the
// values per octet so far, so that the columns are not copied as they grow
// (each copy also touches fresh pages). Room reserved and not used is only
// address space: pages are given when first written.
void reserve_for_rest(ValueColumns& values, std::size_t octets_done, std::size_t octets_in_all) {
    if (octets_done == 0 || values.size() == 0) return;
    const double per_octet = static_cast<double>(values.size()) / static_cast<double>(octets_done);
    const double expected = per_octet * static_cast<double>(octets_in_all) * 1.25;
    // A first message of many values per octet must not reserve gigabytes at once.
    const double at_most = std::max(8.0 * static_cast<double>(values.capacity()), double{1 << 20});
    const auto target = static_cast<std::size_t>(std::min(expected, at_most));
    if (target <= values.capacity()) return;
    values.reserve(std::max(target, values.capacity() * 2));
}

// Splits messages [0, count) into `parts` runs of about equal octets.
std::vector<std::size_t> split_by_octets(const std::vector<MessageRecord>& messages, unsigned parts) {
    std::size_t total = 0;
    for (const MessageRecord& m : messages) total += m.found.length + 1;
    std::vector<std::size_t> ends;
    std::size_t so_far = 0;
    for (std::size_t i = 0; i < messages.size() && ends.size() + 1 < parts; ++i) {
        so_far += messages[i].found.length + 1;
        if (so_far * parts >= total * (ends.size() + 1)) ends.push_back(i + 1);
    }
    ends.push_back(messages.size());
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
                                                          const std::string& code_flag_dir) {
    QV_ASSIGN(VersionedTables store, VersionedTables::load(store_dir));
    QV_ASSIGN(CodeTables code_tables, read_wmo_code_flag_tables(code_flag_dir));
    return std::unique_ptr<BundledTables>(new BundledTables(std::move(store), std::move(code_tables)));
}

Result<const TableSet*> BundledTables::tables_for(const BufrMessage& message) {
    if (message.master_table_number != 0)
        return no_tables("master table " + std::to_string(message.master_table_number) +
                           " is not among the bundled tables (WMO master table 0); give a definitions root");
    const int version = store_.version_for(message.master_tables_version_number);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, tables] : made_)
        if (known == version) return static_cast<const TableSet*>(tables.get());
    auto tables = std::make_unique<TableSet>(store_.table_set(version));
    for (const auto& [code, table] : code_tables_) tables->insert_code_table(code, table);
    made_.emplace_back(version, std::move(tables));
    return static_cast<const TableSet*>(made_.back().second.get());
}

namespace {

// What one thread decodes: a run of consecutive messages.
struct Run {
    std::size_t first = 0;        // its messages are [first, end)
    std::size_t end = 0;
    std::size_t room_octets = 0;  // the octets of messages its columns make room for
    ValueColumns values;
    // The meanings it found, by Table B entry: its element numbers change when the runs are joined.
    std::vector<std::pair<const ElementDefinition*, CodeMeaning>> meanings;
};

void decode_run(std::span<const Bytes> buffers, TableChooser& chooser, std::vector<MessageRecord>& messages,
                const std::unordered_set<std::string>* labels, const std::atomic<bool>& stop, Run& run) {
    std::optional<ElementLabels> only;
    if (labels != nullptr) only.emplace(*labels);
    ValueColumnsSink sink(run.values, only ? &*only : nullptr);
    ElementLookup elements;
    LastTables last_tables;
    std::size_t octets_done = 0;
    for (std::size_t i = run.first; i < run.end && !stop; ++i) {
        MessageRecord& record = messages[i];
        reserve_for_rest(run.values, octets_done, run.room_octets);
        decode_one(buffers[record.found.source], chooser, last_tables, record, run.values, sink, elements);
        octets_done += record.found.length;
    }
    sink.meanings().drop_unfinished_message();  // a last message that failed
    for (const CodeMeaning& m : sink.meanings().found)
        run.meanings.emplace_back(run.values.elements.entries()[static_cast<std::size_t>(m.element)].element, m);
}

// The meanings the runs found, numbered as the joined columns number elements, each pair once.
std::vector<CodeMeaning> joined_meanings(const std::vector<Run>& runs, const ElementNumbers& joined) {
    std::vector<CodeMeaning> all;
    std::unordered_set<std::uint64_t> seen;
    for (const Run& run : runs)
        for (auto [element, m] : run.meanings) {
            m.element = joined.find(element);
            if (m.raw >= (std::uint64_t{1} << 40) || seen.insert((static_cast<std::uint64_t>(m.element) << 40) | m.raw).second)
                all.push_back(m);
        }
    return all;
}

}  // namespace

BatchResult decode_batch(std::span<const Bytes> buffers, TableChooser& chooser, unsigned threads,
                         const std::unordered_set<std::string>* labels) {
    BatchResult result;
    for (std::size_t b = 0; b < buffers.size(); ++b)
        for (FoundMessage& found : scan_messages(buffers[b], b)) {
            MessageRecord record;
            record.found = std::move(found);
            result.messages.push_back(std::move(record));
        }

    // Each thread decodes one run of consecutive messages into its own columns;
    // the runs are joined in order after, so results stay in file order. The
    // first run's columns become the result's, so they make room for every run.
    const unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(result.messages.size())));
    const std::vector<std::size_t> ends = split_by_octets(result.messages, n);
    std::vector<Run> runs(ends.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        runs[r].first = r == 0 ? 0 : ends[r - 1];
        runs[r].end = ends[r];
        const std::size_t room_end = r == 0 ? result.messages.size() : runs[r].end;
        for (std::size_t i = runs[r].first; i < room_end; ++i) runs[r].room_octets += result.messages[i].found.length;
    }
    std::atomic<bool> out_of_memory{false};
    auto work = [&](std::size_t r) {
        try {
            decode_run(buffers, chooser, result.messages, labels, out_of_memory, runs[r]);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    };
    if (runs.size() == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < runs.size(); ++t) pool.emplace_back(work, t);
        for (std::thread& t : pool) t.join();
    }
    if (out_of_memory) {
        result.out_of_memory = true;
        return result;
    }
    std::size_t value_base = 0;
    std::size_t subset_base = 0;
    for (Run& run : runs) {
        for (std::size_t i = run.first; i < run.end; ++i) {
            result.messages[i].first_value += value_base;
            result.messages[i].first_subset += subset_base;
        }
        value_base += run.values.size();
        subset_base += run.values.subset_starts.size();
    }
    std::vector<ValueColumns> columns;
    for (Run& run : runs) columns.push_back(std::move(run.values));
    result.values = join_runs(columns);
    result.meanings = joined_meanings(runs, result.values.elements);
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
    std::vector<std::thread> pool;
    for (std::size_t part = 1; part < ends.size(); ++part)
        pool.emplace_back([&, part] { positions_of(batch, ends[part - 1], ends[part], out); });
    positions_of(batch, 0, ends[0], out);
    for (std::thread& t : pool) t.join();
    return out;
}

}  // namespace quorvel

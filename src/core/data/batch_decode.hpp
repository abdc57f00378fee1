// Decoding many messages of many buffers into one set of value columns, on
// several threads, each message with the tables chosen for it.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/value_columns.hpp"
#include "message/bufr_message.hpp"
#include "tables/local_tables.hpp"
#include "tables/table_set.hpp"
#include "tables/versioned_tables.hpp"
#include "tables/wmo_code_flag_tables.hpp"

namespace quorvel {

// A "BUFR" marker found in a buffer: a message frame, or a frame that cannot be
// one (then `frame_error` says why and `length` may be 0).
struct FoundMessage {
    std::size_t source = 0;  // index of the buffer
    std::size_t offset = 0;  // of the "B" in the buffer
    std::size_t length = 0;  // declared total length
    std::uint8_t edition = 0;
    std::optional<BufrError> frame_error;
};

// Every marker of a buffer. A frame whose declared length runs past the buffer
// or does not end in "7777" is reported, and the scan goes on after its marker,
// so one bad frame never hides the messages after it.
std::vector<FoundMessage> scan_messages(Bytes buffer, std::size_t source = 0);

// Chooses the tables of a message. Called from several threads at once. The
// choice depends on the message's TableChoice only, so a caller may keep the
// answer for the next messages of the same choice.
class TableChooser {
public:
    virtual ~TableChooser() = default;
    virtual Result<const TableSet*> tables_for(const BufrMessage& message) = 0;
    // Said after the error of a message that names a descriptor its tables do not
    // have: which tables were looked in and where others may be. Empty: nothing.
    virtual std::string tables_looked_in(const BufrMessage&) const { return {}; }
};

// One fixed set for every message.
class FixedTables : public TableChooser {
public:
    explicit FixedTables(const TableSet& tables) : tables_(tables) {}
    Result<const TableSet*> tables_for(const BufrMessage&) override { return &tables_; }

private:
    const TableSet& tables_;
};

// The WMO and local tables a message names under an ecCodes-style definitions
// root, loaded once per distinct choice.
class DefinitionsTables : public TableChooser {
public:
    explicit DefinitionsTables(std::string root) : root_(std::move(root)) {}
    Result<const TableSet*> tables_for(const BufrMessage& message) override;

private:
    std::string root_;
    std::mutex mutex_;
    std::vector<std::pair<TableChoice, std::unique_ptr<TableSet>>> loaded_;
};

// The bundled WMO tables of the version each message declares (the oldest or
// newest bundled one outside their range), with the WMO code tables, and the
// bundled local tables of the message's centre (see choose_local_tables); one
// TableSet per version and local directory, made when first asked for.
class BundledTables : public TableChooser {
public:
    // `local_dir` empty: no local tables.
    static Result<std::unique_ptr<BundledTables>> load(const std::string& store_dir, const std::string& code_flag_dir,
                                                       const std::string& local_dir);
    Result<const TableSet*> tables_for(const BufrMessage& message) override;
    std::string tables_looked_in(const BufrMessage& message) const override;

private:
    BundledTables(VersionedTables store, CodeTables code_tables, LocalTablesIndex local)
        : store_(std::move(store)), code_tables_(std::move(code_tables)), local_(std::move(local)) {}
    std::optional<LocalTablesEntry> local_tables_for(const BufrMessage& message) const;

    struct Made {
        int version = 0;
        std::optional<LocalTablesEntry> local;
        std::unique_ptr<TableSet> tables;
    };

    VersionedTables store_;
    CodeTables code_tables_;
    LocalTablesIndex local_;
    std::mutex mutex_;
    std::vector<Made> made_;
};

struct MessageRecord {
    FoundMessage found;
    // When sections 0 to 5 could be read; without its descriptors, which are
    // let go once its data is read or found unreadable (a batch may hold tens
    // of thousands of messages).
    std::optional<BufrMessage> header;
    std::optional<BufrError> error;      // the first failure: framing, tables or data
    const TableSet* tables = nullptr;    // the tables the data was read with
    std::size_t first_subset = 0;        // in ValueColumns::subset_starts
    std::size_t subsets = 0;
    std::size_t first_value = 0;         // row in ValueColumns
    std::size_t values = 0;
};

struct BatchResult {
    std::vector<MessageRecord> messages;
    ValueColumns values;
    std::vector<CodeMeaning> meanings;  // distinct code-table meanings of the values
    bool out_of_memory = false;  // a thread could not allocate: the result is incomplete
};

// How many threads share `items` pieces of work: at most `threads`, and none
// for fewer than `at_least` items each, which take less than starting it.
inline std::size_t threads_for(std::size_t items, std::size_t at_least, unsigned threads) {
    return std::max<std::size_t>(1, std::min<std::size_t>(threads, items / at_least));
}

// How many threads share work over `rows` rows: at most `threads`, and none
// for fewer than 65,536 rows each, where starting a thread costs more than it saves.
inline std::size_t threads_for_rows(std::size_t rows, unsigned threads) {
    return std::max<std::size_t>(1, std::min<std::size_t>(threads, rows / (std::size_t{1} << 16) + 1));
}

// The capacity the columns should grow to before they hold `rows` rows, when
// the rows so far came from `octets_done` of the `octets_in_all` octets of
// messages to read; 0 when they need not grow. The rows of the whole batch are
// guessed from the rows per octet so far, so that the columns are seldom
// copied as they grow: each copy moves every row placed so far, and while the
// columns move no thread may write into them. A guess is at most eight times
// the rows or the capacity so far, so that a dense first message does not
// reserve gigabytes. Room reserved and not used is only address space: pages
// are given when first written.
std::size_t capacity_to_grow_to(std::size_t rows, std::size_t capacity, std::size_t octets_done,
                                std::size_t octets_in_all);

// Each row's position in its subset, from 1, worked out on several threads (a
// message holds at most max_decoded_values values, so a position fits 32 bits).
LargeArray<std::int32_t> value_positions(const BatchResult& batch, unsigned threads);

// Every message of every buffer, in buffer order; a message that fails keeps its
// record (and error) and contributes no values.
// With `labels`, only the values ElementLabels wants are kept (a message's subsets all are).
BatchResult decode_batch(std::span<const Bytes> buffers, TableChooser& chooser, unsigned threads,
                         const std::unordered_set<std::string>* labels = nullptr);

}  // namespace quorvel

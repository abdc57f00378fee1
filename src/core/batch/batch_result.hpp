// What the batch engine gives: a record of every message found, and the value
// columns of those that were read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "batch/column_sink.hpp"
#include "batch/value_columns.hpp"
#include "data/data_tail.hpp"
#include "message/bufr_message.hpp"
#include "message/message_scanner.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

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
    DataTail data_tail;                  // what section 4 holds after the data read
    // Compressed data: per place of a subset's rows, 1 where one value stands
    // for every subset (the long table's meanings there are the first subset's).
    std::vector<std::uint8_t> uniform_places;
};

struct BatchResult {
    std::vector<MessageRecord> messages;
    ValueColumns values;
    std::vector<CodeMeaning> meanings;  // distinct code-table meanings of the values
    bool out_of_memory = false;  // a thread could not allocate: the result is incomplete
};

// The octets of BUFR of `messages`.
inline std::size_t octets_of(std::span<const MessageRecord> messages) {
    std::size_t octets = 0;
    for (const MessageRecord& m : messages) octets += m.found.length;
    return octets;
}

}  // namespace quorvel

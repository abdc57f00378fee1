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

#include "batch/batch_result.hpp"
#include "batch/column_sink.hpp"
#include "message/bufr_message.hpp"
#include "message/message_scanner.hpp"
#include "tables/table_choosers.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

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

// Where each row stands: the number of its subset in its message and its
// position in that subset, both from 1 (a message holds at most
// max_decoded_values values, so both fit 32 bits).
struct RowPlaces {
    LargeArray<std::int32_t> subset;
    LargeArray<std::int32_t> position;
};

// The places of the batch's rows, worked out on several threads, in memory of the batch's pool.
RowPlaces row_places(const BatchResult& batch, unsigned threads);

// What a decoding thread keeps from message to message (batch_decode.cpp).
struct Reader;

// Readers kept from call to call, for a caller whose tables live at least as
// long as the store: a feed that decodes one message a call then repeats the
// reads of the subset its last call walked, and its plans reuse the memory
// they grew. Each Reader is lent to one thread at a time; any thread may take
// and give back.
class KeptReaders {
public:
    KeptReaders();
    ~KeptReaders();
    KeptReaders(const KeptReaders&) = delete;
    KeptReaders& operator=(const KeptReaders&) = delete;

    // A Reader for a decode that keeps `kept`: one given back before, or a new one.
    std::unique_ptr<Reader> take(const KeptValues& kept);
    // Keeps `reader` for a later call, unless its plan has grown past what is kept.
    void give_back(std::unique_ptr<Reader> reader);
    // Lets every idle Reader go; how many went.
    std::size_t forget();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Reader>> idle_;
};

// Every message of every buffer, in buffer order; a message that fails keeps its
// record (and error) and contributes no values.
// Only the values `kept` says are kept (a message's subsets all are).
// The columns take their memory from `pool`, which must outlive them. With
// `readers`, the threads' Readers come from there and go back (the chooser's
// tables must then outlive `readers`); without, each call makes its own.
BatchResult decode_batch(std::span<const Bytes> buffers, TableChooser& chooser, unsigned threads,
                         const KeptValues& kept = KeptValues::every_value(),
                         MemoryPool& pool = default_memory_pool(), KeptReaders* readers = nullptr);

}  // namespace quorvel

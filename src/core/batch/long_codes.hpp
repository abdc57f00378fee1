// The long table's text columns (kind, key, name, text, unit, meaning) as codes: per
// row an index into the column's distinct texts, as pandas' Categorical and
// Arrow's dictionary arrays take them. Worked out here in one pass over the
// rows on the engine's threads: looking each row up in Python, a column at a
// time, cost more than decoding the values.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_result.hpp"
#include "platform/large_arrays.hpp"

namespace quorvel {

// An entry of a dictionary: its text, or nothing when it has none.
using TextEntry = std::optional<std::string_view>;

// The distinct texts of some entries (element names, units, meanings, ...)
// and each entry's code into them.
struct TextDictionary {
    std::uint64_t serial = 0;           // a cache's dictionaries are 1, 2, ...: never the same twice; else 0
    std::vector<std::string> texts;     // distinct
    std::vector<std::int32_t> code_of;  // per entry: its text's code, or -1 when it has none
};

// Dictionaries made recently, found again by their entries' texts: a feed of
// messages of one kind meets the same entries call after call, and a caller
// may keep what it made of a dictionary (Python strings) by its serial.
class TextDictionaryCache {
public:
    // The dictionary of `entries` (a null entry has no text), sorted by octets.
    std::shared_ptr<const TextDictionary> sorted(const std::vector<TextEntry>& entries);

private:
    struct Kept {
        std::size_t hash;
        std::vector<std::string> texts;     // per entry: its text, "" when it has none
        std::vector<std::uint8_t> present;  // per entry: 1 when it has a text
        std::shared_ptr<const TextDictionary> dictionary;
    };
    static constexpr std::size_t capacity = 64;

    std::mutex mutex_;
    std::list<Kept> kept_;  // newest first
    std::uint64_t next_serial_ = 1;
};

// One text column of the long table.
struct CodeColumn {
    std::shared_ptr<const TextDictionary> dictionary;
    LargeArray<std::uint8_t> codes;   // per row, `width` octets: a signed index into the texts, -1 for none
    unsigned width = 1;               // 1, 2 or 4: see code_width
};

struct LongTableCodes {
    CodeColumn kind;     // "element", "text", "associated", "marker" (a 2 05 text is a text)
    CodeColumn key;      // the Table B entry's abbreviation; none when it has none
    CodeColumn name;     // the entry's name, or the fixed name of a value without an entry
    CodeColumn text;     // the text the row holds (a text element or a 2 05 text); none when it holds none
    CodeColumn unit;     // the entry's unit
    CodeColumn meaning;  // the code- or flag-table meaning of the value; none when missing
};

// The octets of a code into `texts` distinct texts: the narrowest signed
// integer pandas keeps that many categories' codes in, so that it need not
// convert them.
unsigned code_width(std::size_t texts);

// The text columns of `batch`, their dictionaries from `cache` (text's too
// when the batch holds few texts). Texts other than kind's are sorted by their
// octets (code point order, for UTF-8). A
// meaning is that of the first of equal (element, raw) pairs in
// batch.meanings; the meaning column's texts are those of every pair, met in a
// row or not.
LongTableCodes long_table_codes(const BatchResult& batch, unsigned threads, TextDictionaryCache& cache);

}  // namespace quorvel

// The long table's text columns (kind, key, name, unit, meaning) as codes: per
// row an index into the column's distinct texts, as pandas' Categorical and
// Arrow's dictionary arrays take them. Worked out here in one pass over the
// rows on the engine's threads: looking each row up in Python, a column at a
// time, cost more than decoding the values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_result.hpp"
#include "platform/large_arrays.hpp"

namespace quorvel {

// One text column of the long table.
struct CodeColumn {
    std::vector<std::string> texts;   // distinct
    LargeArray<std::uint8_t> codes;   // per row, `width` octets: a signed index into texts, -1 for none
    unsigned width = 1;               // 1, 2 or 4: see code_width
};

struct LongTableCodes {
    CodeColumn kind;     // "element", "text", "associated", "marker" (a 2 05 text is a text)
    CodeColumn key;      // the Table B entry's abbreviation; none when it has none
    CodeColumn name;     // the entry's name, or the fixed name of a value without an entry
    CodeColumn unit;     // the entry's unit
    CodeColumn meaning;  // the code- or flag-table meaning of the value; none when missing
};

// The octets of a code into `texts` distinct texts: the narrowest signed
// integer pandas keeps that many categories' codes in, so that it need not
// convert them.
unsigned code_width(std::size_t texts);

// The text columns of `batch`. Texts other than kind's are sorted by their
// octets (code point order, for UTF-8). A meaning is that of the first of
// equal (element, raw) pairs in batch.meanings; the meaning column's texts are
// those of every pair, met in a row or not.
LongTableCodes long_table_codes(const BatchResult& batch, unsigned threads);

}  // namespace quorvel

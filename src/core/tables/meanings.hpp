// What a value of a code or flag table means, by the table entry that read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tables/table_set.hpp"

namespace quorvel {

// The meaning of raw value `raw` of `element`, whose code or flag table is `table`:
// for a code table, the table's entry for the value; for a flag table, the entries
// of its set bits (bit 1 is the most significant of the element's width, which is
// that of the table version the value was read with), joined by "; ". Nothing when
// the table says nothing of it.
std::optional<std::string> table_meaning(const ElementDefinition& element, const CodeTable& table, std::uint64_t raw);

// One entry of a code or flag table as its table lists it: a value (a flag's bit
// number) or a range of them, and what they mean.
struct CodeEntry {
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
    std::string meaning;
};

// The entries of `table` in value order; consecutive values of one meaning (a
// range such as "10-14" in the table) are one entry again.
std::vector<CodeEntry> code_entries(const CodeTable& table);

}  // namespace quorvel

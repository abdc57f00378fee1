/*
 * Turns raw values into table text: a code table by direct lookup, a flag table by joining the
 * meanings of its set bits. code_entries folds a table back into value ranges that share a
 * meaning.
 */
#include "tables/meanings.hpp"

#include <algorithm>

namespace quorvel {

namespace {

std::optional<std::string> flag_meaning(std::uint16_t width, const CodeTable& table, std::uint64_t raw) {
    std::string text;
    for (std::uint16_t bit = 1; bit <= width && bit <= 64; ++bit) {
        // Bit 1 is the most significant of width bits: with width 4, raw 0b1010 sets bits 1 and 3.
        // Bits past 64 are never looked at.
        if (((raw >> (width - bit)) & 1) == 0) continue;
        const auto entry = table.find(bit);
        if (entry == table.end()) continue;
        if (!text.empty()) text += "; ";
        text += entry->second;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> table_meaning(const ElementDefinition& element, const CodeTable& table, std::uint64_t raw) {
    if (element.is_flag_table()) return flag_meaning(element.width, table, raw);
    const auto entry = table.find(raw);
    if (entry == table.end()) return std::nullopt;
    return entry->second;
}

std::vector<CodeEntry> code_entries(const CodeTable& table) {
    std::vector<std::pair<std::uint64_t, const std::string*>> values;
    values.reserve(table.size());
    for (const auto& [value, meaning] : table) values.emplace_back(value, &meaning);
    // Sorting the pairs puts the values in order without relying on the table's own iteration
    // order.
    std::sort(values.begin(), values.end());
    std::vector<CodeEntry> entries;
    for (const auto& [value, meaning] : values) {
        // Values 10 to 14 that all carry one meaning fold into a single 10-14 entry; a gap or a
        // different meaning starts a new entry.
        if (!entries.empty() && entries.back().highest + 1 == value && entries.back().meaning == *meaning)
            entries.back().highest = value;
        else
            entries.push_back({value, value, *meaning});
    }
    return entries;
}

}  // namespace quorvel

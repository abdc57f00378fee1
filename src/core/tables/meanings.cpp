#include "tables/meanings.hpp"

namespace quorvel {

namespace {

std::optional<std::string> flag_meaning(std::uint16_t width, const CodeTable& table, std::uint64_t raw) {
    std::string text;
    for (std::uint16_t bit = 1; bit <= width && bit <= 64; ++bit) {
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

}  // namespace quorvel

// Meanings of code- and flag-table values by the entry that read them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tables/meanings.hpp"

namespace quorvel {
namespace {

// Only the width and the unit kind change what table_meaning returns in these cases; the code
// stays the same throughout.
ElementDefinition element_of(UnitKind kind, std::uint16_t width) {
    ElementDefinition e;
    e.code = 8042;
    e.width = width;
    e.unit_kind = kind;
    return e;
}

struct Case {
    const char* what;
    UnitKind kind;
    std::uint16_t width;
    std::uint64_t raw;
    std::optional<std::string> meaning;
};

TEST(Meanings, CodeValuesByEntryFlagValuesByTheirSetBits) {
    // Code figures 0-3 of a code table, or bits 1-3 of a flag table.
    const CodeTable table = {{0, "zero"}, {1, "one"}, {2, "two"}, {3, "three"}};
    const Case cases[] = {
        {"a code", UnitKind::code_table, 4, 2, "two"},
        {"a code the table lacks", UnitKind::code_table, 4, 9, std::nullopt},
        {"bit 1 is the most significant of the width", UnitKind::flag_table, 4, 0b1000, "one"},
        {"set bits in order", UnitKind::flag_table, 4, 0b1010, "one; three"},
        {"the same raw read with another width", UnitKind::flag_table, 3, 0b0101, "one; three"},
        {"a bit the table lacks", UnitKind::flag_table, 4, 0b0001, std::nullopt},
        {"no bit set", UnitKind::flag_table, 4, 0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(table_meaning(element_of(c.kind, c.width), table, c.raw), c.meaning) << c.what;
}

TEST(Meanings, EntriesListValuesInOrderAndRunsOfOneMeaningAsRanges) {
    // 2-4 "Reserved" as a table's range reads; 6 stands apart from 4 by the gap at 5.
    const CodeTable table = {{6, "Reserved"}, {0, "zero"}, {3, "Reserved"}, {1, "one"}, {2, "Reserved"},
                             {4, "Reserved"}, {7, "seven"}};
    // The entries come out sorted by value even though the table is unsorted. Values 2, 3 and 4
    // form one run because they are consecutive and share a meaning.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> spans = {{0, 0}, {1, 1}, {2, 4}, {6, 6}, {7, 7}};
    const std::vector<CodeEntry> entries = code_entries(table);
    ASSERT_EQ(entries.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(std::make_pair(entries[i].lowest, entries[i].highest), spans[i]) << i;
        // Each entry carries the meaning of its lowest value, which for a run is the meaning
        // shared by every value in it.
        EXPECT_EQ(entries[i].meaning, table.at(entries[i].lowest)) << i;
    }
}

}  // namespace
}  // namespace quorvel

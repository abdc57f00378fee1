// Which local tables a message is read with: the exact directory, the fallbacks
// where it is missing, and what an error says of a centre's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tables/local_tables.hpp"

namespace quorvel {
namespace {

// QUORVEL_SOURCE_DIR has to be defined when this is compiled, because the last two tests read the
// tables from the source tree.
const std::string bundled_local = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/local";

// A centre with versions 1, 2, 4 and 19-1 (sub-centre 0), versions 2 and 4 also
// for sub-centre 7, and version 101; another centre with sub-centre 10 only.
const std::vector<LocalTablesEntry> available = {
    {"1", 98, 0}, {"2", 98, 0}, {"2", 98, 7}, {"4", 98, 0}, {"4", 98, 7}, {"19-1", 98, 0}, {"101", 98, 0},
    {"1", 78, 10},
};

struct Case {
    const char* what;
    // A chosen value of nullopt means the message is read with no local tables.
    TableChoice choice;  // master table, master version, centre, sub-centre, local version
    std::optional<LocalTablesEntry> chosen;
};

TEST(LocalTables, AMessageIsReadWithItsOwnTablesElseTheNearestOfItsCentre) {
    // For example, version 3 lies one away from both 2 and 4, so the newer 4 wins. Sub-centre 7
    // asking for 1 gets sub-centre 0's exact 1 rather than its own 2, which is nearer. Asking for
    // 200 gets 101, the highest. Master version 19 reads "19-1", but with no "19-3" it falls back
    // to the plain nearest, 4.
    const Case cases[] = {
        {"local version 0 reads none", {0, 30, 98, 0, 0}, std::nullopt},
        {"exact", {0, 30, 98, 0, 2}, LocalTablesEntry{"2", 98, 0}},
        {"exact sub-centre", {0, 30, 98, 7, 2}, LocalTablesEntry{"2", 98, 7}},
        {"sub-centre without tables reads sub-centre 0", {0, 30, 98, 5, 1}, LocalTablesEntry{"1", 98, 0}},
        {"master version 19 names 19-N", {0, 19, 98, 0, 1}, LocalTablesEntry{"19-1", 98, 0}},
        {"a missing version reads the nearest", {0, 30, 98, 0, 5}, LocalTablesEntry{"4", 98, 0}},
        {"equally near: the newer", {0, 30, 98, 0, 3}, LocalTablesEntry{"4", 98, 0}},
        {"nearest keeps the message's sub-centre", {0, 30, 98, 7, 3}, LocalTablesEntry{"4", 98, 7}},
        {"the same version of sub-centre 0 before a nearer version of its own", {0, 30, 98, 7, 1}, LocalTablesEntry{"1", 98, 0}},
        {"far above every version", {0, 30, 98, 0, 200}, LocalTablesEntry{"101", 98, 0}},
        {"master 19 without 19-N reads a plain version", {0, 19, 98, 0, 3}, LocalTablesEntry{"4", 98, 0}},
        {"a centre without tables", {0, 30, 74, 0, 1}, std::nullopt},
        {"only another sub-centre's tables", {0, 30, 78, 0, 1}, std::nullopt},
        {"that sub-centre", {0, 30, 78, 10, 3}, LocalTablesEntry{"1", 78, 10}},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_local_tables(available, c.choice), c.chosen) << c.what;
}

TEST(LocalTables, AnErrorListsTheCentresTablesBySubCentre) {
    EXPECT_EQ(describe_local_tables_of(available, 98),
              "bundled local tables of centre 98: sub-centre 0 versions 1 2 4 101 19-1, sub-centre 7 versions 2 4");
    EXPECT_EQ(describe_local_tables_of(available, 74), "no bundled local tables for centre 74");
}

TEST(LocalTables, TheBundledTablesAreFoundAndEachLoads) {
    auto index = LocalTablesIndex::scan(bundled_local);
    ASSERT_TRUE(index.ok()) << describe(index.error());
    const auto& entries = index.value().entries();
    // These cover a hyphenated name, a non-zero sub-centre and three centres, so a scan that
    // missed any of these kinds of folder would fail here.
    for (const LocalTablesEntry& expected :
         {LocalTablesEntry{"1", 98, 0}, {"101", 98, 0}, {"19-1", 98, 0}, {"8", 78, 0}, {"1", 78, 10}, {"1", 254, 0}})
        EXPECT_NE(std::find(entries.begin(), entries.end(), expected), entries.end()) << expected.version;
    // Every found entry must load from the directory the index gives for it, not only the ones
    // expected above.
    for (const LocalTablesEntry& entry : entries) {
        TableSet tables;
        const Status loaded = load_local_tables(tables, index.value().directory_of(entry));
        EXPECT_TRUE(loaded.ok()) << entry.version << "/" << entry.centre << "/" << entry.subcentre << ": "
                                 << (loaded.ok() ? "" : describe(Status(loaded).error()));
    }
}

TEST(LocalTables, ScanningAMissingRootFails) {
    // A missing root is an error, not an empty index.
    EXPECT_FALSE(LocalTablesIndex::scan(bundled_local + "/no-such-folder").ok());
}

}  // namespace
}  // namespace quorvel

// How long a qualifier holds: over hand-built sequences of values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "batch/qualifiers.hpp"

namespace quorvel {
namespace {

struct Value {
    std::uint32_t descriptor;
    bool missing = false;
    ValueKind kind = ValueKind::element;
};

// Where a replication begins and ends, among the values.
constexpr std::uint32_t begins = 1;
constexpr std::uint32_t ends = 2;
// Descriptors 1 and 2 are read by the helpers below as replication marks, never as values, so they
// are never handed to the qualifier code.
bool is_mark(const Value& v) { return v.descriptor == begins || v.descriptor == ends; }

// The row reported when nothing of a kind is in force, under a shorter name for the expected rows.
constexpr std::int64_t none = no_qualifier;

// The row of `kind` in force after each value (not mark) of one subset.
std::vector<std::int64_t> in_force_after_each(const std::vector<Value>& values, QualifierKind kind) {
    // One subset is begun before any value, so each case starts with nothing in force.
    QualifiersInForce in_force;
    in_force.begin_subset();
    std::vector<std::int64_t> rows;
    for (const Value& v : values) {
        // Marks open or close a replication and take no row, so rows count non-mark values only:
        // in the sounding case 31002 is row 0 and the first 8042 row 1, which is why the first
        // 7004 reads as row 2.
        if (v.descriptor == begins) in_force.begin_replication();
        if (v.descriptor == ends) in_force.end_replication();
        if (is_mark(v)) continue;
        // Each value is seen under its own row number and the kind is read just after it, so a
        // qualifier shows itself as in force.
        in_force.see(static_cast<std::int64_t>(rows.size()), v.descriptor, v.kind, v.missing);
        rows.push_back(in_force.row_of(kind));
    }
    return rows;
}

// One scenario: the values in order, marks included, the kind watched, and one expected row for
// each non-mark value.
struct Case {
    const char* what;
    std::vector<Value> values;
    QualifierKind kind;
    std::vector<std::int64_t> expected;  // after each value
};

TEST(Qualifiers, HoldUntilReplacedOrCancelled) {
    // Worked example, "replications nest": the five non-mark values take rows 0 to 4; each 7004
    // takes over and each end restores what held before its beginning, so the two 12101 rows read
    // 1 and then 0.
    const Case cases[] = {
        {"a sensor height qualifies itself and what follows",
         {{12101}, {7032}, {12101}, {12103}}, QualifierKind::sensor_height, {none, 1, 1, 1}},
        {"a new value of the same kind replaces it, another element of the kind too",
         {{7002}, {12101}, {7002}, {12101}, {7007}, {12101}}, QualifierKind::height, {0, 0, 2, 2, 4, 4}},
        {"a missing value cancels it",
         {{7032}, {12101}, {7032, true}, {10004}}, QualifierKind::sensor_height, {0, 0, none, none}},
        {"a missing value of another element of the kind does not",
         {{7002}, {7007, true}, {12101}}, QualifierKind::height, {0, 0, 0}},
        {"a height above water is not a height above ground: its missing value leaves that be",
         {{7032}, {7033, true}, {12101}}, QualifierKind::sensor_height, {0, 0, 0}},
        {"other kinds leave it be",
         {{7004}, {8042}, {7032}, {12101}}, QualifierKind::pressure, {0, 0, 0, 0}},
        {"associated fields and texts neither qualify nor cancel",
         {{7004}, {999999, true, ValueKind::associated}, {1015, true, ValueKind::text}},
         QualifierKind::pressure, {0, 0, 0}},
        {"a marker ends them: substituted values after 2 23 000 belong to no level",
         {{7004}, {10003}, {223000, false, ValueKind::marker}, {10003}}, QualifierKind::pressure, {0, 0, none, none}},
        {"qualifiers after a marker hold as anywhere",
         {{8023}, {224000, false, ValueKind::marker}, {8023}, {12101}}, QualifierKind::statistics,
         {0, none, 2, 2}},
        {"first-order statistics",
         {{8023}, {11001}, {8023, true}, {11001}}, QualifierKind::statistics, {0, 0, none, none}},
        {"a lone time period",
         {{4024}, {13011}}, QualifierKind::time_period, {0, 0}},
        {"a lone time period has no end",
         {{4024}, {13011}}, QualifierKind::time_end, {none, none}},
        {"two time periods in a row: the first begins the period",
         {{4024}, {4024}, {12111}}, QualifierKind::time_period, {0, 0, 0}},
        {"two time periods in a row: the second ends it",
         {{4024}, {4024}, {12111}}, QualifierKind::time_end, {none, 1, 1}},
        {"time periods apart are two lone ones",
         {{4024}, {13011}, {4024}, {13011}}, QualifierKind::time_period, {0, 0, 2, 2}},
        {"a replication factor between them breaks the pair",
         {{4024}, {31001}, {4024}}, QualifierKind::time_end, {none, none, none}},
        {"a third in a row begins a new period",
         {{4024}, {4024}, {4024}}, QualifierKind::time_period, {0, 0, 2}},
        {"a new period drops the end of the one before",
         {{4024}, {4024}, {12111}, {4025}}, QualifierKind::time_end, {none, 1, 1, none}},
        {"a missing time period cancels both",
         {{4024}, {4024}, {4024, true}}, QualifierKind::time_end, {none, 1, none}},
        {"a missing time period cancels the period it began",
         {{4024}, {12111}, {4024, true}}, QualifierKind::time_period, {0, 0, none}},
        {"a missing time period of another unit leaves the period be",
         {{4024}, {12111}, {4025, true}}, QualifierKind::time_period, {0, 0, 0}},
        {"a sounding's levels: each level's pressure, none after the levels",
         {{31002}, {begins}, {8042}, {7004}, {10009}, {12101}, {8042}, {7004}, {12101}, {ends}, {31001}},
         QualifierKind::pressure, {none, none, 2, 2, 2, 2, 6, 6, none}},
        {"what was in force before a replication holds again after it",
         {{7032}, {begins}, {7032}, {11002}, {ends}, {12101}}, QualifierKind::sensor_height, {0, 1, 1, 0}},
        {"and what a replication cancelled",
         {{7032}, {begins}, {7032, true}, {13011}, {ends}, {12101}}, QualifierKind::sensor_height, {0, none, none, 0}},
        {"replications nest",
         {{7004}, {begins}, {7004}, {begins}, {7004}, {ends}, {12101}, {ends}, {12101}},
         QualifierKind::pressure, {0, 1, 2, 1, 0}},
        {"an end without a beginning in the subset ends nothing",
         {{ends}, {7004}, {ends}, {12101}}, QualifierKind::pressure, {0, 0}},
        {"a replication breaks a pair of time periods",
         {{4024}, {begins}, {4024}, {ends}}, QualifierKind::time_end, {none, none}},
    };
    // The case's text goes into any failure so a broken case can be told from the rest.
    for (const Case& c : cases) EXPECT_EQ(in_force_after_each(c.values, c.kind), c.expected) << c.what;
}

// A batch of `subsets` subsets of the same values (and replication marks), one after another.
BatchResult batch_of(const std::vector<Value>& values, std::size_t subsets) {
    // Every subset appends the same values; a mark is stored at the row the next value will take,
    // flagged as an end only for descriptor 2.
    BatchResult batch;
    for (std::size_t s = 0; s < subsets; ++s) {
        // Recorded before the subset's first value, so it is that value's row.
        batch.values.subset_starts.push_back(batch.values.size());
        for (const Value& v : values) {
            if (is_mark(v)) {
                // An end mark after a subset's last value lands at the row where the next subset
                // starts, the situation the next test checks.
                batch.values.add_replication_mark(batch.values.size(), v.descriptor == ends);
                continue;
            }
            // A missing value is stored as NaN with its missing flag set; any other as 1.0 with
            // the flag clear.
            batch.values.append(v.descriptor, v.kind, ValueColumns::no_element,
                                {v.missing ? std::nan("") : 1.0, 0, ValueColumns::no_text_index,
                                 static_cast<std::uint8_t>(v.missing)});
        }
    }
    return batch;
}

TEST(Qualifiers, EndWithTheirSubsetOnEveryThread) {
    // Subset after subset: the sensor height of one is not in force in the next,
    // though the replication that gave it ends after the subset's last value.
    const std::vector<Value> values = {{12101}, {begins}, {7032}, {12101}, {ends}};
    // With three non-mark values to a subset, 40000 subsets give 120000 rows.
    for (const std::size_t subsets : {std::size_t{1}, std::size_t{2}, std::size_t{40000}}) {
        const BatchResult batch = batch_of(values, subsets);
        const std::size_t rows = batch.values.size();
        // Exact, since every subset holds the same three rows.
        const std::size_t per_subset = rows / subsets;
        const LargeArray<std::int32_t> context = context_rows(batch, 4);
        // One column of rows entries for each qualifier kind, a kind's column starting at kind
        // times rows, as the pointers below assume.
        ASSERT_EQ(context.size(), rows * qualifier_kinds);
        // Rows back to the qualifier: none, the row itself, the row before.
        const std::int32_t* sensor = context.data() + static_cast<std::size_t>(QualifierKind::sensor_height) * rows;
        for (std::size_t s = 0; s < subsets; ++s) {
            const std::size_t first = s * per_subset;
            // The 12101 that opens a subset has no height in force, though the 7032 before it was
            // never cancelled and its replication's end is stored at this very row.
            ASSERT_EQ(sensor[first], -1) << s;
            // The 7032 qualifies itself, 0 rows back.
            ASSERT_EQ(sensor[first + 1], 0) << s;
            // The 12101 after it looks one row back.
            ASSERT_EQ(sensor[first + 2], 1) << s;
        }
        const std::int32_t* pressure = context.data() + static_cast<std::size_t>(QualifierKind::pressure) * rows;
        // No 7004 ever appears, so every pressure entry must be -1.
        EXPECT_EQ(std::count(pressure, pressure + rows, -1), static_cast<std::ptrdiff_t>(rows));
    }
}

TEST(Qualifiers, NoRowsNoContext) {
    // A batch with no rows gives an empty context.
    EXPECT_TRUE(context_rows(BatchResult{}, 2).empty());
}

}  // namespace
}  // namespace quorvel

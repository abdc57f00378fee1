// Both sinks behind one walk: the DecodedValue records and the value columns see
// the same values in the same order, with the same subset boundaries, in
// uncompressed and compressed data; and a counting sink needs no reader of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "data/batch_decode.hpp"
#include "data/decoder.hpp"
#include "message/first_message.hpp"

namespace quorvel {
namespace {

std::vector<std::uint8_t> read_test_file(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const TableSet& bundled_v45() {
    static const TableSet tables = [] {
        auto loaded = TableSet::from_bufr4_45(std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/wmo_bufr4_v45");
        EXPECT_TRUE(loaded.ok());
        return std::move(loaded).value();
    }();
    return tables;
}

// Counts what it is given and keeps nothing but subset boundaries.
struct CountingSink {
    std::size_t texts = 0, values = 0, uniform_columns = 0, columns = 0, cells = 0, missing = 0;
    std::vector<std::size_t> subset_starts;
    std::size_t column_values = 0;

    std::uint32_t store_text(std::string_view) { return static_cast<std::uint32_t>(texts++); }
    void begin_subset() { subset_starts.push_back(values); }
    void put(const ReadValue& v) {
        ++values;
        missing += v.missing();
    }
    void put_uniform_column(const ReadValue&) { ++uniform_columns; }
    void begin_column(const ReadValue&) { ++columns; }
    void put_cell(const ReadValue&) { ++cells; }
    void end_columns(std::size_t subsets) {
        for (std::size_t s = 0; s < subsets; ++s) subset_starts.push_back(s * (uniform_columns + columns));
        values = subsets * (uniform_columns + columns);
    }
};

struct Decoded {
    DecodedValues records;
    ValueColumns columns;
    CountingSink counts;
};

Decoded decode_both(const std::vector<std::uint8_t>& file) {
    auto first = first_message(file);
    EXPECT_TRUE(first.ok());
    const DataDescription description = data_description(first.value().message);
    Decoded d;
    DecodedValuesSink records(bundled_v45());
    EXPECT_TRUE(decode_section4(description, bundled_v45(), first.value().section4, records).ok());
    d.records = std::move(records.values);
    ValueColumnsSink columns(d.columns);
    columns.next_message(bundled_v45());
    EXPECT_TRUE(decode_section4(description, bundled_v45(), first.value().section4, columns).ok());
    EXPECT_TRUE(decode_section4(description, bundled_v45(), first.value().section4, d.counts).ok());
    return d;
}

void expect_same_values(const Decoded& d) {
    ASSERT_EQ(d.records.size(), d.columns.size());
    ASSERT_EQ(d.counts.values, d.columns.size());
    const std::vector<std::uint64_t> column_starts(d.columns.subset_starts.begin(), d.columns.subset_starts.end());
    EXPECT_EQ(std::vector<std::uint64_t>(d.records.subset_starts.begin(), d.records.subset_starts.end()),
              column_starts);
    EXPECT_EQ(std::vector<std::uint64_t>(d.counts.subset_starts.begin(), d.counts.subset_starts.end()),
              column_starts);
    for (std::size_t i = 0; i < d.records.size(); ++i) {
        const DecodedValue& r = d.records[i];
        ASSERT_EQ(r.descriptor, d.columns.descriptor[i]) << i;
        const std::string* text = d.records.text_of(r);
        const std::int32_t t = d.columns.text[i];
        if (text != nullptr) {
            ASSERT_GE(t, 0) << i;
            EXPECT_EQ(*text, d.columns.text_at(static_cast<std::size_t>(t))) << i;
        } else {
            EXPECT_EQ(t, ValueColumns::no_text_index) << i;
        }
        const auto kind = static_cast<ValueKind>(d.columns.kind[i]);
        if (kind == ValueKind::text || kind == ValueKind::signify_character) continue;
        if (r.raw_value) EXPECT_EQ(*r.raw_value, d.columns.value[i]) << i;
        else EXPECT_TRUE(std::isnan(d.columns.value[i])) << i;
        EXPECT_EQ(r.raw.value_or(0), d.columns.raw[i]) << i;
    }
}

TEST(ValueSinks, UncompressedSubsetsAgree) {
    const Decoded d = decode_both(read_test_file("pdbufr/synop_multi_subset_uncompressed.bufr"));
    EXPECT_EQ(d.records.subsets(), 12u);
    EXPECT_FALSE(d.records.by_column());
    expect_same_values(d);
}

TEST(ValueSinks, CompressedColumnsAreLaidOutSubsetAfterSubset) {
    const Decoded d = decode_both(read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr"));
    EXPECT_TRUE(d.records.by_column());
    EXPECT_GT(d.records.subsets(), 1u);
    EXPECT_GT(d.counts.uniform_columns + d.counts.columns, 0u);
    expect_same_values(d);
}

TEST(ValueSinks, FailedMessageLeavesTheColumnsAsTheyWere) {
    // The truncated message of this file fails half-way; the one before keeps its values.
    const auto file = read_test_file("pybufrkit/edition3_then_edition4_short_section4.bufr");
    const Bytes bytes(file);
    FixedTables tables(bundled_v45());
    const BatchResult result = decode_batch(std::span<const Bytes>(&bytes, 1), tables, 1);
    std::size_t rows = 0;
    for (const MessageRecord& m : result.messages) {
        EXPECT_EQ(m.first_value, rows);
        if (m.error) {
            EXPECT_EQ(m.values, 0u);
        }
        rows += m.values;
    }
    EXPECT_EQ(rows, result.values.size());
    EXPECT_TRUE(std::any_of(result.messages.begin(), result.messages.end(),
                            [](const MessageRecord& m) { return m.error.has_value(); }));
}

TEST(ValueSinks, ThreadsGiveTheSameColumnsInOrder) {
    const auto a = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto b = read_test_file("pdbufr/synop_multi_subset_uncompressed.bufr");
    const std::vector<Bytes> buffers = {Bytes(a), Bytes(b), Bytes(a), Bytes(b)};
    FixedTables tables(bundled_v45());
    const BatchResult one = decode_batch(buffers, tables, 1);
    const BatchResult two = decode_batch(buffers, tables, 2);
    EXPECT_EQ(one.values.descriptor, two.values.descriptor);
    EXPECT_EQ(one.values.subset_starts, two.values.subset_starts);
    EXPECT_EQ(one.values.text_data, two.values.text_data);
    ASSERT_EQ(one.messages.size(), two.messages.size());
    for (std::size_t i = 0; i < one.messages.size(); ++i) {
        EXPECT_EQ(one.messages[i].first_value, two.messages[i].first_value);
        EXPECT_EQ(one.messages[i].first_subset, two.messages[i].first_subset);
        EXPECT_EQ(one.messages[i].found.source, two.messages[i].found.source);
    }
}

}  // namespace
}  // namespace quorvel

// Both sinks behind one walk: the DecodedValue records and the value columns see
// the same values in the same order, with the same subset boundaries, in
// uncompressed and compressed data; and a counting sink needs no reader of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "batch/batch_decode.hpp"
#include "batch/long_codes.hpp"
#include "data/decoded_value.hpp"
#include "data/decoder.hpp"
#include "message/first_message.hpp"
#include "platform/utf8.hpp"
#include "tables/wmo_code_flag_tables.hpp"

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

// The same tables with the WMO code tables, as the package's bundled tables have them.
const TableSet& bundled_v45_with_code_tables() {
    static const TableSet tables = [] {
        TableSet set = bundled_v45();
        auto codes = read_wmo_code_flag_tables(std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/wmo_bufr4_v45");
        EXPECT_TRUE(codes.ok());
        for (const auto& [code, table] : codes.value()) set.insert_code_table(code, table);
        return set;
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
        const std::int32_t t = d.columns.text_index_at(i);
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

// Columns laid out by several threads are those of one thread, to the bit: the
// same rows, and texts, Table B entries and code meanings numbered in the same
// order (each thread's runs meet them in another order than the whole).
void expect_same_batches(const BatchResult& one, const BatchResult& many) {
    const ValueColumns& a = one.values;
    const ValueColumns& b = many.values;
    ASSERT_EQ(a.size(), b.size());
    const auto same = [](const auto& x, const auto& y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
    EXPECT_TRUE(same(a.descriptor, b.descriptor));
    EXPECT_TRUE(same(a.kind, b.kind));
    EXPECT_TRUE(same(a.missing, b.missing));
    EXPECT_EQ(std::memcmp(a.value.data(), b.value.data(), a.size() * sizeof(double)), 0);
    EXPECT_TRUE(same(a.raw, b.raw));
    EXPECT_TRUE(same(a.element, b.element));
    ASSERT_EQ(a.elements.size(), b.elements.size());
    for (std::size_t e = 0; e < a.elements.size(); ++e)
        EXPECT_EQ(a.elements.entries()[e].element, b.elements.entries()[e].element) << e;
    EXPECT_TRUE(same(a.subset_starts, b.subset_starts));
    EXPECT_TRUE(same(a.text_rows, b.text_rows));
    EXPECT_TRUE(same(a.text_of_rows, b.text_of_rows));
    EXPECT_EQ(a.text_data, b.text_data);
    EXPECT_EQ(a.text_offsets, b.text_offsets);
    ASSERT_EQ(one.meanings.size(), many.meanings.size());
    for (std::size_t m = 0; m < one.meanings.size(); ++m) {
        EXPECT_EQ(one.meanings[m].element, many.meanings[m].element) << m;
        EXPECT_EQ(one.meanings[m].raw, many.meanings[m].raw) << m;
        EXPECT_EQ(one.meanings[m].meaning, many.meanings[m].meaning) << m;
    }
    ASSERT_EQ(one.messages.size(), many.messages.size());
    for (std::size_t i = 0; i < one.messages.size(); ++i) {
        EXPECT_EQ(one.messages[i].first_value, many.messages[i].first_value) << i;
        EXPECT_EQ(one.messages[i].values, many.messages[i].values) << i;
        EXPECT_EQ(one.messages[i].first_subset, many.messages[i].first_subset) << i;
        EXPECT_EQ(one.messages[i].subsets, many.messages[i].subsets) << i;
        EXPECT_EQ(one.messages[i].found.source, many.messages[i].found.source) << i;
        EXPECT_EQ(one.messages[i].found.offset, many.messages[i].found.offset) << i;
        EXPECT_EQ(one.messages[i].found.length, many.messages[i].found.length) << i;
        EXPECT_EQ(one.messages[i].error.has_value(), many.messages[i].error.has_value()) << i;
    }
}

TEST(ValueSinks, ThreadsGiveTheSameColumnsInOrder) {
    const auto synop = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto multi = read_test_file("pdbufr/synop_multi_subset_uncompressed.bufr");
    const auto compressed = read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr");
    const std::vector<Bytes> buffers = {Bytes(multi), Bytes(compressed), Bytes(synop), Bytes(compressed),
                                        Bytes(multi), Bytes(synop)};
    FixedTables tables(bundled_v45_with_code_tables());
    const BatchResult one = decode_batch(buffers, tables, 1);
    ASSERT_FALSE(one.meanings.empty());
    ASSERT_FALSE(one.values.text_rows.empty());
    for (const unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        expect_same_batches(one, decode_batch(buffers, tables, threads));
    }
}

// Over a million values: the columns grow (and move) while threads copy rows
// into them, and messages that fail sit between good ones.
TEST(ValueSinks, ThreadsGiveTheSameColumnsWhileTheyGrow) {
    const auto satellite = read_test_file("pdbufr/satellite_hirs_compressed_first_message.bufr");
    const auto temp = read_test_file("pdbufr/temp_seven_messages.bufr");
    const auto wave = read_test_file("pdbufr/wave_uncompressed.bufr");
    // Its second message's data ends early: it fails half-way through.
    const auto short_data = read_test_file("pybufrkit/edition3_then_edition4_short_section4.bufr");
    std::vector<std::uint8_t> cut_short(temp.begin(), temp.begin() + 3000);
    cut_short.insert(cut_short.end(), {'7', '7', '7', '7'});
    const std::vector<Bytes> buffers = {Bytes(satellite), Bytes(temp),      Bytes(satellite), Bytes(cut_short),
                                        Bytes(wave),      Bytes(short_data), Bytes(satellite), Bytes(temp),
                                        Bytes(satellite), Bytes(satellite)};
    FixedTables tables(bundled_v45_with_code_tables());
    const BatchResult one = decode_batch(buffers, tables, 1);
    ASSERT_GT(one.values.size(), std::size_t{1} << 20);
    ASSERT_TRUE(std::any_of(one.messages.begin(), one.messages.end(),
                            [](const MessageRecord& m) { return m.error.has_value(); }));
    for (const unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        expect_same_batches(one, decode_batch(buffers, tables, threads));
    }
}

// A batch keeps each message's header fields, not the memory of its
// descriptor list: neither when its data was read nor when no tables were found.
TEST(ValueSinks, RecordsLetGoOfTheirDescriptorLists) {
    struct NoTablesForSynop : TableChooser {
        Result<const TableSet*> tables_for(const BufrMessage& message) override {
            if (message.data_category == 0) return no_tables("none for surface data");
            return &bundled_v45();
        }
    } chooser;
    const auto synop = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto compressed = read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr");
    const std::vector<Bytes> buffers = {Bytes(synop), Bytes(compressed)};
    for (const unsigned threads : {1u, 2u}) {
        const BatchResult batch = decode_batch(buffers, chooser, threads);
        ASSERT_EQ(batch.messages.size(), 4u);
        for (const MessageRecord& m : batch.messages) {
            ASSERT_TRUE(m.header.has_value());
            EXPECT_EQ(m.error.has_value(), m.header->data_category == 0);
            EXPECT_EQ(m.header->unexpanded_descriptors.capacity(), 0u);
        }
    }
}

// A compressed message of no subsets, and a run of no rows, write nothing,
// even where the columns have no storage yet (found by fuzzing: a copy of no
// octets from a null pointer, which the sanitizers' build of this test traps).
TEST(ValueSinks, NoRowsToWriteLeaveColumnsWithoutStorageAlone) {
    ValueColumns empty;
    ASSERT_EQ(empty.rows_at(0).value, nullptr);
    const CompressedRows no_subsets;
    lay_out_rows(no_subsets, no_subsets.columns, empty.rows_at(0));
    lay_out_run(empty, RowsToLayOut{}, {}, empty.rows_at(0));
    EXPECT_EQ(empty.size(), 0u);
}

// Hundreds of small buffers, as an archive of files gives them, are scanned
// on several threads; the messages keep the order of their buffers, and frames
// that cannot be messages keep their place among them.
TEST(ValueSinks, ThreadsFindTheMessagesOfManyBuffersInOrder) {
    const auto synop = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto compressed = read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr");
    const std::vector<std::uint8_t> cut_short(synop.begin(), synop.begin() + 40);
    const std::vector<std::uint8_t> junk = {'j', 'u', 'n', 'k'};
    const std::vector<const std::vector<std::uint8_t>*> kinds = {&synop, &cut_short, &compressed, &junk};
    std::vector<Bytes> buffers;
    for (std::size_t i = 0; i < 400; ++i) buffers.emplace_back(*kinds[i % kinds.size()]);
    FixedTables tables(bundled_v45_with_code_tables());
    const BatchResult one = decode_batch(buffers, tables, 1);
    ASSERT_EQ(one.messages.size(), 100 * (3 + 1 + 1));
    for (const unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        const BatchResult many = decode_batch(buffers, tables, threads);
        expect_same_batches(one, many);
        for (std::size_t i = 0; i < many.messages.size(); ++i)
            EXPECT_EQ(many.messages[i].found.frame_error.has_value(), i % 5 == 3) << i;
    }
}

// Labels keep the Table B values whose key, or code where the entry has no key,
// or code in any case, is asked for; operators and associated fields go.
TEST(ValueSinks, LabelsKeepTheValuesOfTheirElements) {
    const auto synop = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto compressed = read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr");
    const std::vector<Bytes> buffers = {Bytes(synop), Bytes(compressed)};
    // The bundled tables of every version, which give entries their keys.
    const std::string dir = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/";
    auto loaded = BundledTables::load(dir + "wmo_versions", dir + "wmo_bufr4_v45", dir + "local");
    ASSERT_TRUE(loaded.ok());
    BundledTables& tables = *loaded.value();
    const BatchResult all = decode_batch(buffers, tables, 1);
    // 005001 has the key "latitude": it is kept by its code.
    const std::unordered_set<std::string> labels = {"airTemperature", "005001", "no such key"};
    const auto kept = [&](std::size_t row) {
        const ElementDefinition* e = all.values.element_at(row);
        const auto kind = static_cast<ValueKind>(all.values.kind[row]);
        return (kind == ValueKind::element || kind == ValueKind::text) && e != nullptr &&
               (e->abbreviation == "airTemperature" || e->code == 5001);
    };
    std::vector<std::uint32_t> expected;
    for (std::size_t row = 0; row < all.values.size(); ++row)
        if (kept(row)) expected.push_back(all.values.descriptor[row]);
    ASSERT_TRUE(std::count(expected.begin(), expected.end(), 5001u) > 0);
    ASSERT_TRUE(std::count(expected.begin(), expected.end(), 12101u) > 0);
    for (const unsigned threads : {1u, 2u}) {
        const BatchResult some = decode_batch(buffers, tables, threads, KeptValues::of_labels(labels));
        EXPECT_EQ(std::vector<std::uint32_t>(some.values.descriptor.begin(), some.values.descriptor.end()), expected);
        EXPECT_EQ(some.values.subset_starts.size(), all.values.subset_starts.size());
    }
}

// Readers lent from call to call (a feed's decoder keeps them) give each call
// what a fresh one gives, whatever the calls before asked for: other values kept,
// another chooser, other messages, other threads.
TEST(ValueSinks, ReadersKeptFromCallToCallGiveWhatFreshOnesGive) {
    const auto synop = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto multi = read_test_file("pdbufr/synop_multi_subset_uncompressed.bufr");
    const auto temp = read_test_file("pdbufr/temp_seven_messages.bufr");
    const auto compressed = read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr");
    const std::string dir = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/";
    auto loaded = BundledTables::load(dir + "wmo_versions", dir + "wmo_bufr4_v45", dir + "local");
    ASSERT_TRUE(loaded.ok());
    BundledTables& bundled = *loaded.value();
    FixedTables fixed(bundled_v45_with_code_tables());
    const std::unordered_set<std::string> labels = {"airTemperature", "005001"};
    struct Call {
        std::vector<Bytes> buffers;
        TableChooser* chooser;
        KeptValues kept;
        unsigned threads;
    };
    const std::vector<Call> calls = {
        {{Bytes(synop)}, &bundled, KeptValues::every_value(), 1},
        {{Bytes(synop)}, &bundled, KeptValues::every_value(), 1},  // the same message again
        {{Bytes(synop)}, &bundled, KeptValues::of_labels(labels), 1},
        {{Bytes(synop)}, &fixed, KeptValues::every_value(), 1},
        {{Bytes(multi), Bytes(temp)}, &bundled, KeptValues::table_b(), 2},
        {{Bytes(temp)}, &fixed, KeptValues::every_value(), 2},
        {{Bytes(compressed), Bytes(synop)}, &bundled, KeptValues::every_value(), 2},
        {{Bytes(synop)}, &bundled, KeptValues::every_value(), 1},
    };
    KeptReaders readers;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const Call& c = calls[i];
        expect_same_batches(decode_batch(c.buffers, *c.chooser, c.threads, c.kept),
                            decode_batch(c.buffers, *c.chooser, c.threads, c.kept, default_memory_pool(), &readers));
    }
    EXPECT_GT(readers.forget(), std::size_t{0});
}

TEST(ValueSinks, TableBValuesAreEveryElementAndTextButNoMarkerOrAssociatedField) {
    // Associated fields (2 04) and markers (2 22 000, 2 36 000, ...) are not Table B values.
    const std::vector<std::vector<std::uint8_t>> files = {read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr"),
                                                          read_test_file("pdbufr/satellite_hirs_compressed_first_message.bufr"),
                                                          read_test_file("pdbufr/synop_three_messages.bufr")};
    const std::vector<Bytes> buffers(files.begin(), files.end());
    FixedTables tables(bundled_v45());
    const BatchResult all = decode_batch(buffers, tables, 1);
    std::vector<std::uint32_t> expected;
    for (std::size_t row = 0; row < all.values.size(); ++row) {
        const auto kind = static_cast<ValueKind>(all.values.kind[row]);
        if (kind == ValueKind::element || kind == ValueKind::text) expected.push_back(all.values.descriptor[row]);
    }
    ASSERT_LT(expected.size(), all.values.size());
    for (const unsigned threads : {1u, 2u}) {
        const BatchResult some = decode_batch(buffers, tables, threads, KeptValues::table_b());
        EXPECT_EQ(std::vector<std::uint32_t>(some.values.descriptor.begin(), some.values.descriptor.end()), expected);
        EXPECT_EQ(some.values.subset_starts.size(), all.values.subset_starts.size());
    }
}

// A caller that shows no meanings leaves them: the values are the same, and no
// meaning is looked for (in uncompressed and compressed data alike).
TEST(ValueSinks, MeaningsLeftAloneWhenNotAskedFor) {
    const auto synop = read_test_file("pdbufr/synop_three_messages.bufr");
    const auto compressed = read_test_file("pdbufr/satellite_hirs_compressed_first_message.bufr");
    const std::vector<Bytes> buffers = {Bytes(synop), Bytes(compressed)};
    FixedTables tables(bundled_v45_with_code_tables());
    const BatchResult all = decode_batch(buffers, tables, 1);
    ASSERT_FALSE(all.meanings.empty());
    KeptValues without = KeptValues::every_value();
    without.meanings = false;
    for (const unsigned threads : {1u, 2u}) {
        const BatchResult some = decode_batch(buffers, tables, threads, without);
        EXPECT_TRUE(some.meanings.empty());
        EXPECT_EQ(std::vector<std::uint64_t>(some.values.raw.begin(), some.values.raw.end()),
                  std::vector<std::uint64_t>(all.values.raw.begin(), all.values.raw.end()));
        EXPECT_EQ(std::vector<std::uint32_t>(some.values.descriptor.begin(), some.values.descriptor.end()),
                  std::vector<std::uint32_t>(all.values.descriptor.begin(), all.values.descriptor.end()));
    }
}

TEST(ValueSinks, RowPlacesCountFromEachMessagesAndSubsetsStart) {
    const auto multi = read_test_file("pdbufr/synop_multi_subset_uncompressed.bufr");
    const auto compressed = read_test_file("pdbufr/op204_compressed_nul_padded_text.bufr");
    const std::vector<Bytes> buffers = {Bytes(multi), Bytes(compressed), Bytes(multi)};
    FixedTables tables(bundled_v45());
    const BatchResult batch = decode_batch(buffers, tables, 2);
    const auto& starts = batch.values.subset_starts;
    for (const unsigned threads : {1u, 2u}) {
        const RowPlaces places = row_places(batch, threads);
        ASSERT_EQ(places.position.size(), batch.values.size());
        ASSERT_EQ(places.subset.size(), batch.values.size());
        std::size_t subset = 0;
        std::size_t message = 0;
        for (std::size_t row = 0; row < places.position.size(); ++row) {
            while (subset + 1 < starts.size() && starts[subset + 1] <= row) ++subset;
            while (batch.messages[message].first_subset + batch.messages[message].subsets <= subset) ++message;
            EXPECT_EQ(places.position[row], static_cast<std::int32_t>(row - starts[subset] + 1)) << row;
            EXPECT_EQ(places.subset[row], static_cast<std::int32_t>(subset - batch.messages[message].first_subset + 1)) << row;
        }
    }
}

// Columns grow when the rows would not fit, or when the rows guessed for the
// whole batch would not; once grown for a guess they stay put while it wavers.
TEST(ValueSinks, ColumnsGrowForTheGuessedRowsOfTheBatch) {
    constexpr std::size_t mi = std::size_t{1} << 20;
    struct Case {
        std::size_t rows, capacity, octets_done, octets_in_all, expected;
    };
    const Case cases[] = {
        {0, 0, 0, 1000, 1250},                   // nothing read yet: a value an octet
        {0, 0, 0, 1u << 30, first_guess_rows * 5 / 4},  // ... up to a first guess's bound
        {0, 2000, 0, 1000, 0},                   // ... which fits
        {0, 0, 0, 0, 0},                         // nothing to read, nothing to hold
        {100, 0, 10, 1000, 12500},               // 10 rows per octet: a quarter more than 10,000
        {100, 20000, 10, 1000, 0},               // the guess fits
        {1000, 12500, 99, 1000, 0},              // a guess of 10,101 after 12,500 were reserved: no move
        {2000, 12500, 100, 1000, 25000},         // a guess of 20,000 outgrows them
        {13000, 12500, 1000, 1000, 18750},       // the guess fell short: half as much again at least
        {mi, 0, 1, 1u << 30, 8 * mi * 5 / 4},    // a dense first message: a guess of 8 times the rows so far at most
        {mi, 4 * mi, 1, 1u << 30, 40 * mi},      // ... or 8 times the capacity
    };
    for (const Case& c : cases)
        EXPECT_EQ(capacity_to_grow_to(c.rows, c.capacity, c.octets_done, c.octets_in_all), c.expected)
            << c.rows << " rows, capacity " << c.capacity << ", " << c.octets_done << " of " << c.octets_in_all;
}

// Per row of a code column: its text, or "-" for none.
std::vector<std::string> texts_by_row(const CodeColumn& column) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < column.codes.size(); at += column.width) {
        std::int32_t code = 0;
        if (column.width == 1) code = static_cast<std::int8_t>(column.codes[at]);
        if (column.width == 2) {
            std::int16_t c = 0;
            std::memcpy(&c, &column.codes[at], 2);
            code = c;
        }
        if (column.width == 4) std::memcpy(&code, &column.codes[at], 4);
        out.push_back(code < 0 ? "-" : column.dictionary->texts.at(static_cast<std::size_t>(code)));
    }
    return out;
}

// The meaning of each row of a batch, as a plain search of every row finds it:
// that of the first of the batch's equal (element, raw) pairs, none when the
// value is missing.
std::vector<std::string> meanings_by_search(const BatchResult& batch) {
    const ValueColumns& v = batch.values;
    std::map<std::pair<std::int32_t, std::uint64_t>, std::string> first;
    for (const CodeMeaning& m : batch.meanings) first.emplace(std::pair{m.element, m.raw}, m.meaning);
    std::vector<std::string> out;
    for (std::size_t row = 0; row < v.size(); ++row) {
        const auto at = first.find({v.element[row], v.raw[row]});
        out.push_back(v.missing[row] != 0 || at == first.end() ? "-" : at->second);
    }
    return out;
}

TEST(LongTableCodes, GiveEachRowItsEntrysTextsAndItsMeaning) {
    // Element 0's raws are looked up in a dense table, element 1's (a wide flag
    // table) in a map; element 2 has no meanings; -1 is no Table B entry.
    // Elements 0 and 2 share a name, and 1 and 2 names that differ only in
    // octets that are not UTF-8: each is one text.
    ElementDefinition entries[3];
    entries[0].abbreviation = "b", entries[0].name = "same", entries[0].unit = "K";
    entries[1].abbreviation = "a", entries[1].name = "bad \xff", entries[1].unit = "CODE TABLE";
    entries[2].abbreviation = "", entries[2].name = "bad \xfe", entries[2].unit = "K";
    const TableSet no_tables;
    BatchResult batch;
    ValueColumns& v = batch.values;
    for (ElementDefinition& e : entries) v.elements.number_of(&e, &no_tables);
    const std::uint64_t wide = std::uint64_t{1} << 33;
    batch.meanings = {{0, 3, "three"}, {1, wide, "wide"}, {0, 3, "three again"}, {0, 0, "zero"}, {1, 5, "five"},
                      {1, wide, "wide again"}};
    struct Row {
        ValueKind kind;
        std::int32_t element;
        std::uint64_t raw;
        std::uint8_t missing;
    };
    using enum ValueKind;
    const Row rows[] = {{element, 0, 3, 0}, {element, 0, 4, 0}, {element, 0, 3, 1}, {element, 1, wide, 0},
                        {element, 1, 5, 0}, {element, 1, 6, 0}, {element, 2, 3, 0}, {associated, -1, 3, 0},
                        {element, 0, 0, 0}, {element, 0, 70000, 0}, {element, 1, wide + 1, 0},
                        {marker, -1, 0, 0}, {signify_character, -1, 0, 0}, {text, 2, 0, 0}};
    for (const Row& r : rows)
        v.append(1001, r.kind, r.element, {static_cast<double>(r.raw), r.raw, ValueColumns::no_text_index, r.missing});
    TextDictionaryCache cache;
    for (unsigned threads : {1u, 2u}) {
        const LongTableCodes codes = long_table_codes(batch, threads, cache);
        using Texts = std::vector<std::string>;
        EXPECT_EQ(codes.meaning.dictionary->texts, (Texts{"five", "three", "three again", "wide", "wide again", "zero"}));
        EXPECT_EQ(texts_by_row(codes.meaning), (Texts{"three", "-", "-", "wide", "five", "-", "-", "-", "zero", "-", "-",
                                                      "-", "-", "-"}));
        EXPECT_EQ(texts_by_row(codes.meaning), meanings_by_search(batch));
        EXPECT_EQ(codes.key.dictionary->texts, (Texts{"a", "b"}));
        EXPECT_EQ(texts_by_row(codes.key), (Texts{"b", "b", "b", "a", "a", "a", "-", "-", "b", "b", "a", "-", "-", "-"}));
        EXPECT_EQ(codes.name.dictionary->texts, (Texts{"associatedField", "bad \xEF\xBF\xBD", "operator", "same", "signifyCharacter"}));
        EXPECT_EQ(texts_by_row(codes.name)[7], "associatedField");
        EXPECT_EQ(texts_by_row(codes.name)[11], "operator");
        EXPECT_EQ(texts_by_row(codes.name)[12], "signifyCharacter");
        EXPECT_EQ(texts_by_row(codes.name)[6], texts_by_row(codes.name)[3]);
        EXPECT_EQ(texts_by_row(codes.unit), (Texts{"K", "K", "K", "CODE TABLE", "CODE TABLE", "CODE TABLE", "K", "-",
                                                   "K", "K", "CODE TABLE", "-", "-", "K"}));
        EXPECT_EQ(texts_by_row(codes.kind), (Texts{"element", "element", "element", "element", "element", "element",
                                                   "element", "associated", "element", "element", "element", "marker",
                                                   "text", "text"}));
    }
}

TEST(LongTableCodes, AreOfTheNarrowestWidthPandasKeepsCodesIn) {
    const std::pair<std::size_t, unsigned> cases[] = {{0, 1}, {126, 1}, {127, 2}, {32766, 2}, {32767, 4}};
    for (const auto& [texts, width] : cases) EXPECT_EQ(code_width(texts), width) << texts << " texts";
    // A batch of 200 meanings codes them in two octets.
    ElementDefinition entry;
    const TableSet no_tables;
    BatchResult batch;
    batch.values.elements.number_of(&entry, &no_tables);
    for (std::uint64_t raw = 0; raw < 200; ++raw) batch.meanings.push_back({0, raw, "m" + std::to_string(1000 + raw)});
    for (std::uint64_t raw : {199u, 0u, 300u})
        batch.values.append(1001, ValueKind::element, 0, {static_cast<double>(raw), raw, ValueColumns::no_text_index, 0});
    TextDictionaryCache cache;
    const LongTableCodes codes = long_table_codes(batch, 1, cache);
    EXPECT_EQ(codes.meaning.width, 2u);
    EXPECT_EQ(texts_by_row(codes.meaning), (std::vector<std::string>{"m1199", "m1000", "-"}));
}

TEST(TextDictionaryCache, FindsADictionaryAgainByItsEntriesTexts) {
    TextDictionaryCache cache;
    std::string a = "b", b = "a", c = "b";
    const auto first = cache.sorted({a, std::nullopt, b, c});
    EXPECT_EQ(first->texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first->code_of, (std::vector<std::int32_t>{1, -1, 0, 1}));
    EXPECT_NE(first->serial, 0u);
    // The same texts at other addresses: the same dictionary.
    std::string a2 = "b", b2 = "a", c2 = "b";
    EXPECT_EQ(cache.sorted({a2, std::nullopt, b2, c2}), first);
    // The same addresses with a text changed, a missing entry given, one more
    // entry: each a dictionary of its own.
    c = "c";
    const auto changed = cache.sorted({a, std::nullopt, b, c});
    EXPECT_NE(changed->serial, first->serial);
    EXPECT_EQ(changed->texts, (std::vector<std::string>{"a", "b", "c"}));
    std::string empty;
    EXPECT_NE(cache.sorted({a2, empty, b2, c2}), first);
    EXPECT_NE(cache.sorted({a2, std::nullopt, b2, c2, std::nullopt}), first);
}

TEST(LongTableCodes, GiveEachRowTheTextItHolds) {
    // Per case: the batch's texts, one row per text after a row without one;
    // the code width and whether the dictionary is the cache's (few texts).
    struct Case {
        std::vector<std::string> texts;
        unsigned width;
        bool cached;
    };
    std::vector<std::string> many;
    for (int i = 5000; i > 0; --i) many.push_back("station " + std::to_string(i));
    const Case cases[] = {
        {{}, 1, true},                                      // no text: every row none
        {{"b", "a", "b", "bad \xff", "bad \xfe"}, 1, true},  // repeated, and equal once shown as UTF-8
        {many, 2, false},
    };
    for (const Case& c : cases) {
        BatchResult batch;
        ValueColumns& v = batch.values;
        std::vector<std::string> expected;
        for (const std::string& text : c.texts) {
            v.append(1001, ValueKind::element, -1, {0, 0, ValueColumns::no_text_index, 0});
            const auto index = static_cast<std::int32_t>(v.add_text(text));
            v.append(1015, ValueKind::text, -1, {0, 0, index, 0});
            expected.insert(expected.end(), {"-", utf8_lossy(text)});
        }
        v.append(1001, ValueKind::element, -1, {0, 0, ValueColumns::no_text_index, 0});
        expected.push_back("-");
        TextDictionaryCache cache;
        for (unsigned threads : {1u, 2u}) {
            const LongTableCodes codes = long_table_codes(batch, threads, cache);
            EXPECT_EQ(texts_by_row(codes.text), expected) << c.texts.size() << " texts";
            EXPECT_EQ(codes.text.width, c.width) << c.texts.size() << " texts";
            EXPECT_EQ(codes.text.dictionary->serial != 0, c.cached) << c.texts.size() << " texts";
            EXPECT_TRUE(std::is_sorted(codes.text.dictionary->texts.begin(), codes.text.dictionary->texts.end()));
        }
    }
    // A batch of no rows (an empty slice of messages): columns of no rows.
    TextDictionaryCache cache;
    const LongTableCodes none = long_table_codes(BatchResult{}, 1, cache);
    EXPECT_TRUE(texts_by_row(none.text).empty());
}

TEST(LongTableCodes, OfRealFilesAreTheSameOnAnyNumberOfThreads) {
    FixedTables tables(bundled_v45_with_code_tables());
    // The compressed files hold columns of one value for every subset, whose
    // meanings are coded from the first subset, beside columns that vary.
    for (const char* name : {"pdbufr/synop_multi_subset_uncompressed.bufr", "pdbufr/aircraft_compressed.bufr",
                             "pdbufr/satellite_hirs_compressed_first_message.bufr",
                             "pdbufr/tropical_cyclone_compressed.bufr"}) {
        const auto file = read_test_file(name);
        ASSERT_FALSE(file.empty()) << name;
        const Bytes bytes(file);
        const std::size_t rows = decode_batch(std::span<const Bytes>(&bytes, 1), tables, 1).values.size();
        ASSERT_GT(rows, 0u) << name;
        // Copies enough to give each of three threads a part of its own, after
        // a message of another length: the parts then begin inside subsets.
        const auto other = read_test_file("pdbufr/synop_three_messages.bufr");
        std::vector<Bytes> buffers{Bytes(other)};
        buffers.resize((std::size_t{2} << 16) / rows + 2, bytes);
        const BatchResult batch = decode_batch(buffers, tables, 1);
        ASSERT_FALSE(batch.meanings.empty()) << name;
        TextDictionaryCache cache;
        const LongTableCodes one = long_table_codes(batch, 1, cache);
        EXPECT_EQ(texts_by_row(one.meaning), meanings_by_search(batch)) << name;
        // Each row's entry texts, looked up row by row.
        const ValueColumns& v = batch.values;
        std::vector<std::string> keys, units, kinds, texts;
        for (std::size_t row = 0; row < v.size(); ++row) {
            const ElementDefinition* e = v.element[row] < 0 ? nullptr
                                         : v.elements.entries()[static_cast<std::size_t>(v.element[row])].element;
            keys.push_back(e == nullptr || e->abbreviation.empty() ? "-" : e->abbreviation);
            units.push_back(e == nullptr ? "-" : e->unit);
            const char* kind_of[] = {"element", "text", "associated", "marker", "text"};
            kinds.push_back(kind_of[v.kind[row]]);
            const std::int32_t text = v.text_index_at(row);
            texts.push_back(text < 0 ? "-" : utf8_lossy(v.text_at(static_cast<std::size_t>(text))));
        }
        EXPECT_EQ(texts_by_row(one.key), keys) << name;
        EXPECT_EQ(texts_by_row(one.unit), units) << name;
        EXPECT_EQ(texts_by_row(one.kind), kinds) << name;
        EXPECT_EQ(texts_by_row(one.text), texts) << name;
        for (unsigned threads : {2u, 3u}) {
            const LongTableCodes more = long_table_codes(batch, threads, cache);
            for (auto column : {&LongTableCodes::kind, &LongTableCodes::key, &LongTableCodes::name,
                                &LongTableCodes::text, &LongTableCodes::unit, &LongTableCodes::meaning})
                EXPECT_EQ((one.*column).codes, (more.*column).codes) << name << ", " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace quorvel

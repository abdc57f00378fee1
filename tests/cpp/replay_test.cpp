// Subsets read as planned give what walking them gives: every value the sink is
// handed, and every error.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/replay.hpp"
#include "message/message_scanner.hpp"
#include "tables/table_choosers.hpp"
#include "writing/message_writer.hpp"

#include "test_files.hpp"

using namespace quorvel;

namespace {

// One thing a sink was handed: a value, a subset's beginning or a replication's
// beginning or end, with every field a value carries (a text by its content).
struct Handed {
    enum class What : std::uint8_t { value, subset, replication_begins, replication_ends };
    What what = What::value;
    std::uint32_t descriptor = 0;
    ValueKind kind = ValueKind::element;
    const ElementDefinition* element = nullptr;
    const std::string* name = nullptr;
    std::optional<std::uint64_t> raw;
    std::optional<std::uint64_t> value_bits;  // the double bit for bit
    std::optional<std::string> text;
    std::uint64_t text_ordinal = 0;
    std::uint16_t text_octets = 0;

    bool operator==(const Handed&) const = default;
};

// Everything a sink is handed, in order.
struct RecordingSink {
    std::vector<Handed> handed;
    std::vector<std::string> texts;

    std::uint32_t store_text(std::string_view text) {
        texts.emplace_back(text);
        return static_cast<std::uint32_t>(texts.size() - 1);
    }
    void begin_subset() { handed.push_back(mark(Handed::What::subset)); }
    void put(const ReadValue& v) {
        Handed h;
        h.descriptor = v.descriptor;
        h.kind = v.kind;
        h.element = v.element;
        h.name = v.name;
        h.raw = v.raw;
        if (v.value) h.value_bits = std::bit_cast<std::uint64_t>(*v.value);
        if (v.text != no_text) h.text = texts[v.text];
        h.text_ordinal = v.text_ordinal;
        h.text_octets = v.text_octets;
        handed.push_back(h);
    }
    void subset_replication(bool ends) {
        handed.push_back(mark(ends ? Handed::What::replication_ends : Handed::What::replication_begins));
    }
    void put_uniform_column(const ReadValue& v) { put(v); }
    void begin_column(const ReadValue& v) { put(v); }
    void put_cell(const ReadValue& v) { put(v); }
    void end_columns(std::size_t) {}

    static Handed mark(Handed::What what) {
        Handed h;
        h.what = what;
        return h;
    }
};

// What decoding one message's data gave: what its sink was handed, and its error ("" when none).
struct Transcript {
    std::vector<Handed> handed;
    std::string error;
};

Transcript walked(const DataDescription& description, const TableSet& tables, Bytes data) {
    RecordingSink sink;
    Status status = decode_section4(description, tables, data, sink);
    return {std::move(sink.handed), status.ok() ? "" : describe(status.error())};
}

Transcript replayed(const DataDescription& description, const TableSet& tables, Bytes data, DecodePlan& plan) {
    RecordingSink sink;
    ElementLookup elements;
    Status status = decode_section4_replaying(description, tables, data, sink, elements, plan);
    return {std::move(sink.handed), status.ok() ? "" : describe(status.error())};
}

void expect_same(const Transcript& walk, const Transcript& replay) {
    EXPECT_EQ(walk.error, replay.error);
    ASSERT_EQ(walk.handed.size(), replay.handed.size());
    for (std::size_t i = 0; i < walk.handed.size(); ++i) {
        const Handed& w = walk.handed[i];
        ASSERT_TRUE(w == replay.handed[i]) << "value " << i << " (descriptor " << w.descriptor << ")";
    }
}

using test_files::bundled_tables;
using test_files::read_file;

// Every message under `directory` decoded both ways, with one plan kept from
// message to message as a caller of many messages keeps it; the subsets replayed.
std::size_t replay_every_message(const std::filesystem::path& directory) {
    DecodePlan plan;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.path().extension() != ".bufr") continue;
        const std::vector<std::uint8_t> file = read_file(entry.path());
        for (const FoundMessage& found : scan_messages(file)) {
            if (found.frame_error) continue;
            const Bytes message = Bytes(file).subspan(found.offset, found.length);
            auto header = parse_message_any_edition(message, OddDescriptorOctet::pass_over);
            if (!header.ok()) continue;
            auto tables = bundled_tables().tables_for(header.value());
            if (!tables.ok()) continue;
            SCOPED_TRACE(entry.path().string() + " at " + std::to_string(found.offset));
            const Bytes data = message.subspan(header.value().section4_data_offset, header.value().section4_data_length);
            const DataDescription description = data_description(header.value());
            expect_same(walked(description, *tables.value(), data),
                        replayed(description, *tables.value(), data, plan));
            if (testing::Test::HasFailure()) return plan.subsets_replayed;
        }
    }
    return plan.subsets_replayed;
}

const TableSet& wmo_tables() {
    static const TableSet tables = [] {
        auto loaded = TableSet::from_bufr4_45(std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/wmo_bufr4_v45");
        if (!loaded.ok()) std::abort();
        return std::move(loaded).value();
    }();
    return tables;
}

SourceValue number(std::uint32_t descriptor, std::optional<double> value) { return {descriptor, {}, value, {}}; }
SourceValue text(std::uint32_t descriptor, std::optional<std::string_view> t) { return {descriptor, {}, {}, t}; }
SourceValue marker(std::uint32_t code) { return {code, {}, 0.0, {}}; }

}  // namespace

TEST(DecodeReplay, EveryMessageOfTheTestData) {
    EXPECT_GT(replay_every_message(QUORVEL_TEST_DATA), 100u);
}

// The same over the shared corpus of real files, where there is one beside the source tree.
TEST(DecodeReplay, EveryMessageOfTheSharedCorpus) {
    const std::filesystem::path corpus = std::filesystem::path(QUORVEL_SOURCE_DIR) / ".." / "shared" / "corpus" / "files";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    EXPECT_GT(replay_every_message(corpus), 0u);
}

// Subsets made to turn the walk's path, or to end early: each case's data is decoded
// both ways (the plan made by its first subset), and gives the same values or error.
TEST(DecodeReplay, SubsetsThatTurnThePathOrEndEarly) {
    using V = std::vector<SourceValue>;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> descriptors;
        std::vector<V> subsets;
        std::size_t cut_octets;  // octets taken off the end of the data
        std::size_t replayed;    // subsets read as planned
    };
    const std::vector<std::uint32_t> group = {1015, 101000, 31001, 12101};
    // A substituted value (2 23 255) is read in the field of the element the bitmap marks.
    const std::vector<std::uint32_t> bitmap = {12101, 10004, 223000, 236000, 101002, 31031, 223255};
    const V two_levels = {text(1015, "A"), number(31001, 2.0), number(12101, 273.15), number(12101, 274.15)};
    const V one_level = {text(1015, "B"), number(31001, 1.0), number(12101, 280.0)};
    const V none = {text(1015, "C"), number(31001, 0.0)};
    const V temperature = {number(12101, 273.15), number(10004, 100000.0), marker(223000), marker(236000),
                           number(31031, 0.0),    number(31031, 1.0),      number(12101, 274.15)};
    const V pressure = {number(12101, 273.15), number(10004, 100000.0), marker(223000), marker(236000),
                        number(31031, 1.0),    number(31031, 0.0),      number(10004, 99000.0)};
    const std::vector<Case> cases = {
        {"alike subsets", group, {two_levels, two_levels, two_levels}, 0, 2},
        {"a missing text and values", group,
         {two_levels, V{text(1015, std::nullopt), number(31001, 2.0), number(12101, std::nullopt),
                        number(12101, 1.0)}}, 0, 1},
        {"another replication count", group, {two_levels, one_level, one_level, two_levels}, 0, 1},
        {"no replication", group, {two_levels, none, none}, 0, 1},
        {"a bitmap that marks another element", bitmap, {temperature, temperature, pressure, pressure}, 0, 2},
        {"data that ends in the last subset", group, {two_levels, two_levels, two_levels}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ListedValues source{c.subsets, {}};
        const DataDescription description{c.descriptors, source.subsets(), false};
        auto written = encode_section4(description, wmo_tables(), source);
        ASSERT_TRUE(written.ok()) << describe(written.error());
        std::vector<std::uint8_t> data = written.value();
        data.resize(data.size() - c.cut_octets);
        DecodePlan plan;
        expect_same(walked(description, wmo_tables(), data), replayed(description, wmo_tables(), data, plan));
        EXPECT_EQ(plan.subsets_replayed, c.replayed);
    }
}

// Writing: the bit writer, the writing walk and whole messages, checked by
// reading back what was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "bitstream/bit_reader.hpp"
#include "data/decoder.hpp"
#include "data/message_values.hpp"
#include "data/value_sink.hpp"
#include "message/message_scanner.hpp"
#include "tables/table_choosers.hpp"
#include "writing/message_writer.hpp"

#include "test_files.hpp"

using namespace quorvel;

namespace {

using test_files::bundled_tables;
using test_files::read_file;

// The header fields a reader gives (lengths and offsets aside).
void expect_same_header(const BufrMessage& a, const BufrMessage& b) {
    // Compares what a reader decodes from sections 1 and 3. Of the lengths, only section 2's is
    // compared, so a written message must carry a local section of the same length.
    EXPECT_EQ(a.edition, b.edition);
    EXPECT_EQ(a.master_table_number, b.master_table_number);
    EXPECT_EQ(a.originating_centre, b.originating_centre);
    EXPECT_EQ(a.originating_subcentre, b.originating_subcentre);
    EXPECT_EQ(a.update_sequence_number, b.update_sequence_number);
    EXPECT_EQ(a.local_section_present, b.local_section_present);
    EXPECT_EQ(a.data_category, b.data_category);
    EXPECT_EQ(a.international_data_subcategory, b.international_data_subcategory);
    EXPECT_EQ(a.local_data_subcategory, b.local_data_subcategory);
    EXPECT_EQ(a.master_tables_version_number, b.master_tables_version_number);
    EXPECT_EQ(a.local_tables_version_number, b.local_tables_version_number);
    EXPECT_EQ(a.typical_year, b.typical_year);
    EXPECT_EQ(a.typical_month, b.typical_month);
    EXPECT_EQ(a.typical_day, b.typical_day);
    EXPECT_EQ(a.typical_hour, b.typical_hour);
    EXPECT_EQ(a.typical_minute, b.typical_minute);
    EXPECT_EQ(a.typical_second, b.typical_second);
    EXPECT_EQ(a.section2_length, b.section2_length);
    EXPECT_EQ(a.number_of_subsets, b.number_of_subsets);
    EXPECT_EQ(a.observed_data, b.observed_data);
    EXPECT_EQ(a.compressed_data, b.compressed_data);
    EXPECT_EQ(a.unexpanded_descriptors, b.unexpanded_descriptors);
}

// Every value in subset order: descriptor, raw value, scaled value and text.
void expect_same_values(const DecodedValues& a, const DecodedValues& b) {
    // The subset counts and value counts must agree before values are paired by index.
    ASSERT_EQ(a.subsets(), b.subsets());
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const DecodedValue& x = a[i];
        const DecodedValue& y = b[i];
        // This is an ASSERT because once the descriptors part, later pairs no longer correspond.
        ASSERT_EQ(x.descriptor, y.descriptor) << "value " << i;
        EXPECT_EQ(x.raw, y.raw) << "value " << i << " of " << x.descriptor;
        EXPECT_EQ(x.raw_value, y.raw_value) << "value " << i << " of " << x.descriptor;
        // text_of gives null for a value without text, so both sides must agree on having one
        // before the texts are compared.
        const std::string* tx = a.text_of(x);
        const std::string* ty = b.text_of(y);
        ASSERT_EQ(tx == nullptr, ty == nullptr) << "value " << i;
        if (tx != nullptr) {
            EXPECT_EQ(*tx, *ty) << "value " << i;
        }
    }
    // Only the count of 2 03 new reference values is compared, not the values.
    ASSERT_EQ(a.new_references.size(), b.new_references.size());
}

// One section of a message: its octets, found by the lengths the reader gave.
Bytes section_of(Bytes message, const BufrMessage& m, int section) {
    // Section 0 takes 8 octets, and each later section starts right after the one before. For
    // example, a section 1 of 22 octets, a section2_length of 0 and a section 3 of 9 put section 3
    // at 30 and section 4 at 39.
    const std::size_t start1 = 8, start2 = start1 + m.section1_length, start3 = start2 + m.section2_length;
    const std::size_t start4 = start3 + m.section3_length;
    switch (section) {
        case 1: return message.subspan(start1, m.section1_length);
        case 3: return message.subspan(start3, m.section3_length);
        // Any section number other than 1 and 3 gives section 4.
        default: return message.subspan(start4, m.section4_length);
    }
}

// The four-iterator form of std::equal also requires the lengths to match.
bool same_octets(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// An empty written vector marks a round trip that already failed and was reported.
struct RoundTrip {
    std::vector<std::uint8_t> written;
    BufrMessage header;
    DecodedValues values;
};

// Reads a message, writes it back from what was read and reads that again. It is
// written twice: walked, and with `plan` (which earlier messages may have made),
// which must give the same octets.
RoundTrip write_back(Bytes message, const BufrMessage& header, const TableSet& tables, const DecodedValues& values,
                     SubsetPlan& plan) {
    // One ElementLookup serves both writes.
    ElementLookup elements;
    // The walked write, made without a plan; its octets are the ones kept and read back.
    auto written = write_bufr_message(header, carried_octets(header, message), tables, DecodedValuesSource(values),
                                      elements);
    if (!written.ok()) ADD_FAILURE() << describe(written.error());
    if (!written.ok()) return {};
    // The same write again with the shared plan. Its octets must equal the walked ones, and it
    // also extends the plan for later messages.
    auto planned = write_bufr_message(header, carried_octets(header, message), tables, DecodedValuesSource(values),
                                      elements, &plan);
    if (planned.ok()) {
        EXPECT_EQ(planned.value(), written.value()) << "with a plan";
    } else {
        ADD_FAILURE() << "with a plan: " << describe(planned.error());
    }
    RoundTrip trip;
    trip.written = std::move(written).value();
    // The written message is parsed as any edition, and its data is found by the offsets of that
    // parse, just as for the original.
    auto reread = parse_message_any_edition(trip.written);
    if (!reread.ok()) ADD_FAILURE() << describe(reread.error());
    if (!reread.ok()) return {};
    trip.header = std::move(reread).value();
    const Bytes data = Bytes(trip.written).subspan(trip.header.section4_data_offset, trip.header.section4_data_length);
    auto decoded = decode_message_values(trip.header, tables, data);
    if (!decoded.ok()) ADD_FAILURE() << describe(decoded.error());
    if (!decoded.ok()) return {};
    trip.values = std::move(decoded).value();
    return trip;
}

}  // namespace

TEST(BitWriter, ReaderReadsBackWhatWasWritten) {
    // The widths run from 0 to 64. The 0-bit field writes nothing and must read back as 0, and the
    // 33-, 40- and 64-bit fields cross octet boundaries at odd bit positions.
    const std::vector<std::pair<std::uint64_t, unsigned>> fields = {
        {1, 1}, {0, 3}, {5, 3}, {0xABCD, 16}, {0, 0}, {0x1FFFFFFFF, 33}, {UINT64_MAX, 64}, {7, 5}, {0x123456789, 40}};
    BitWriter writer;
    for (const auto& [value, width] : fields) writer.write(value, width);
    const std::vector<std::uint8_t> text = {'A', 'B', 'C'};
    // Writes only the first 20 bits of the three octets.
    writer.write_octets(text, 20);  // two whole octets and the high half of 'C'
    const std::size_t bits = writer.bits_written();
    const std::vector<std::uint8_t> octets = std::move(writer).finish();
    // The fields take 1+3+3+16+0+33+64+5+40 = 165 bits, and the octets 20 more, making 185; finish
    // pads that to 24 octets.
    EXPECT_EQ(octets.size(), (bits + 7) / 8);
    BitReader reader(octets);
    for (const auto& [value, width] : fields) {
        auto read = reader.read_u64(static_cast<std::uint16_t>(width));
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value(), value) << width;
    }
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(reader.read_bytes(20, back).ok());
    // Only the high four bits of 'C' were written and the padding reads as zero bits, hence 'C' &
    // 0xF0.
    EXPECT_EQ(back, (std::vector<std::uint8_t>{'A', 'B', static_cast<std::uint8_t>('C' & 0xF0)}));
    // The reader stops exactly where the writer stopped, before any padding.
    EXPECT_EQ(reader.pos, bits);
}

namespace {

// Why a section written back differs from the original, by kind.
std::string difference_kind(int section, Bytes original, Bytes written, const BufrMessage& header) {
    // Sorts one differing section into a kind for the printed summary, judged from the section
    // sizes, the edition, compression and where the first differing octet lies. For section 1, an
    // edition 4 header whose year is below 100 is told apart.
    if (section == 1)
        return header.edition == 4 && header.typical_year < 100 ? "section 1: a year of century in edition 4's year"
                                                                 : "section 1: other";
    if (section == 3) {
        // A longer original section 3 is taken as padded to even length, a shorter one as an odd
        // length left unpadded.
        if (original.size() > written.size()) return "section 3: padded to an even length (edition 4)";
        if (original.size() < written.size()) return "section 3: odd length in edition 3, not padded";
        return "section 3: other flag bits";
    }
    if (original.size() != written.size()) {
        // In compressed data, a longer original is put down to wider increments than the values
        // need.
        if (header.compressed_data && original.size() > written.size())
            return "section 4: compressed, wider increments than needed";
        if (header.edition < 4 && original.size() + 1 == written.size())
            return "section 4: odd length in edition 3, not padded";
        // The written data (octets 5 up to its padding octet) is the start of the original's.
        if (original.size() > written.size() && written.size() > 4 &&
            std::equal(written.begin() + 4, written.end() - 1, original.begin() + 4))
            return "section 4: octets after the data";
        return "section 4: other lengths";
    }
    // Starting at octet 5, finds the first octet where the two differ. The sizes are equal here
    // and the sections differ, so such an octet exists.
    std::size_t first = 4;
    while (first < original.size() && original[first] == written[first]) ++first;
    // A difference only in the last octet can lie only in the padding bits after the data.
    if (first + 1 >= original.size()) return "section 4: non-zero padding bits";
    return header.compressed_data ? "section 4: compressed, same length, other bits"
                                  : "section 4: same length, other bits (text fill other than spaces)";
}

struct RoundTripCounts {
    std::size_t messages = 0, decoded = 0, identical_messages = 0;
    // Counts sections 1, 3 and 4 that came back octet for octet; the kinds map counts the others
    // by what difference_kind returns.
    std::map<int, std::size_t> identical;       // by section
    std::map<std::string, std::size_t> kinds;   // why sections differ
};

// Every message under `directory` that decodes is written back and must decode to
// the same header and values; how many sections come back octet for octet is counted.
RoundTripCounts round_trip_every_message(const std::filesystem::path& directory) {
    RoundTripCounts counts;
    // One plan is kept across every message of the directory, so later messages may be written as
    // subsets of earlier ones were planned.
    SubsetPlan plan;  // from message to message, as a call of the engine keeps it
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.path().extension() != ".bufr") continue;
        const std::vector<std::uint8_t> file = read_file(entry.path());
        // A file may hold several messages; those with a frame error are skipped.
        for (const FoundMessage& found : scan_messages(file)) {
            if (found.frame_error) continue;
            const Bytes message = Bytes(file).subspan(found.offset, found.length);
            auto header = parse_message_any_edition(message, OddDescriptorOctet::pass_over);
            if (!header.ok()) continue;
            // messages counts headers that parse; decoded counts only those that also find tables
            // and decode.
            ++counts.messages;
            auto tables = bundled_tables().tables_for(header.value());
            if (!tables.ok()) continue;
            const Bytes data = message.subspan(header.value().section4_data_offset, header.value().section4_data_length);
            auto values = decode_message_values(header.value(), *tables.value(), data);
            if (!values.ok()) continue;
            ++counts.decoded;
            SCOPED_TRACE(entry.path().string() + " at " + std::to_string(found.offset));
            const RoundTrip trip = write_back(message, header.value(), *tables.value(), values.value(), plan);
            // The failure was already reported inside write_back.
            if (trip.written.empty()) continue;
            expect_same_header(header.value(), trip.header);
            expect_same_values(values.value(), trip.values);
            bool all = true;
            for (const int section : {1, 3, 4}) {
                const Bytes original = section_of(message, header.value(), section);
                const Bytes written = section_of(trip.written, trip.header, section);
                const bool same = same_octets(original, written);
                // A bool adds 0 or 1.
                counts.identical[section] += same;
                if (!same) ++counts.kinds[difference_kind(section, original, written, header.value())];
                all = all && same;
            }
            // A whole message counts only when sections 1, 3 and 4 match and the complete octets
            // match too, which also takes in sections 0, 2 and 5.
            counts.identical_messages += all && same_octets(message, trip.written);
        }
    }
    // The summary is printed even when every check passes, so the test log shows how many sections
    // came back unchanged and why the rest differ.
    std::printf("messages %zu, decoded %zu; identical: section 1 %zu, section 3 %zu, section 4 %zu, whole %zu\n",
                counts.messages, counts.decoded, counts.identical[1], counts.identical[3], counts.identical[4],
                counts.identical_messages);
    for (const auto& [kind, n] : counts.kinds) std::printf("  %zu x %s\n", n, kind.c_str());
    return counts;
}

}  // namespace

// Every message of tests/data that decodes comes back with the same header and
// values; uncompressed data whose producer wrote canonically comes back octet for octet.
TEST(WritingRoundTrip, EveryMessageOfTheTestData) {
    const RoundTripCounts counts = round_trip_every_message(QUORVEL_TEST_DATA);
    // These thresholds: more than 90 decoded messages, and at least 89 coming back identical as a
    // whole.
    EXPECT_GT(counts.decoded, 90u);
    EXPECT_GE(counts.identical_messages, 89u);
}

// The same over the shared corpus of real files, where there is one beside the source tree.
TEST(WritingRoundTrip, EveryMessageOfTheSharedCorpus) {
    // The corpus directory sits one level above the source directory, and the test skips when it
    // is absent.
    const std::filesystem::path corpus = std::filesystem::path(QUORVEL_SOURCE_DIR) / ".." / "shared" / "corpus" / "files";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    const RoundTripCounts counts = round_trip_every_message(corpus);
    // Only requires that something decodes; the per-message checks inside the walk still apply.
    EXPECT_GT(counts.decoded, 0u);
}

namespace {

const TableSet& wmo_tables() {
    // Loaded once and shared. A static initializer has no test to fail, so a load error aborts.
    static const TableSet tables = [] {
        auto loaded = TableSet::from_bufr4_45(std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/wmo_bufr4_v45");
        if (!loaded.ok()) std::abort();
        return std::move(loaded).value();
    }();
    return tables;
}

// SourceValue's fields are the descriptor, one left empty here, a number and a text. A number of
// nullopt stands for a missing value.
SourceValue number(std::uint32_t descriptor, std::optional<double> value) { return {descriptor, {}, value, {}}; }
SourceValue text(std::uint32_t descriptor, std::optional<std::string_view> t) { return {descriptor, {}, {}, t}; }
// An operator placed among the values, as the bitmap cases list 222000, 223000 and 236000, with 0
// as its number.
SourceValue marker(std::uint32_t code) { return {code, {}, 0.0, {}}; }

// Writes section 4 data for the given descriptors against the version 45 WMO tables, with the
// subset count taken from the source.
Result<std::vector<std::uint8_t>> encode(std::vector<std::uint32_t> descriptors, bool compressed,
                                         const ListedValues& source) {
    return encode_section4(DataDescription{descriptors, source.subsets(), compressed}, wmo_tables(), source);
}

}  // namespace

// What the writer refuses, each with an error that names subset, value, descriptor
// and what would fit; no data comes out.
TEST(WritingErrors, NameTheValueAndWhatWouldFit) {
    using V = std::vector<SourceValue>;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> descriptors;
        bool compressed;
        ListedValues source;
        std::string expected;
    };
    // 012101 has width 16, scale 2 and reference 0. Raw 65535 would be all ones, so 655.34 is the
    // top, while 1000.0 would need raw 100000. 001015 holds 20 characters. A count of 2 wants two
    // temperatures where one is given, and a count of 1 leaves one over. 205064 asks for
    // 64-character texts, one more than the limit for compressed texts. 031031 is one bit wide.
    const std::vector<Case> cases = {
        {"a value above the field", {12101}, false, {{V{number(12101, 1000.0)}}, {}},
         "cannot write subset 1, value 1 (descriptor 012101): value 1000.0 does not fit: the field holds 0.0 to "
         "655.34 (width 16, scale 2, reference 0)"},
        {"a value below the reference", {12101}, false, {{V{number(12101, -1.0)}}, {}}, "value -1.0 does not fit"},
        {"a text longer than its field", {1015}, false, {{V{text(1015, "a station name of 27 chars.")}}, {}},
         "value 1 (descriptor 001015): text \"a station name of 27 chars.\" has 27 characters; its field holds 20"},
        {"a replication count above its rows", {101000, 31001, 12101}, false,
         {{V{number(31001, 2.0), number(12101, 273.15)}}, {}},
         "subset 1, value 3 (descriptor 012101): the subset's values end here"},
        {"a replication count below its rows", {101000, 31001, 12101}, false,
         {{V{number(31001, 1.0), number(12101, 273.15), number(12101, 274.15)}}, {}},
         "subset 1, value 3 (descriptor 012101): 1 values are left over"},
        {"a value out of place", {12101}, false, {{V{number(12102, 273.15)}}, {}},
         "value 1 (descriptor 012102): the descriptors ask for 012101 here"},
        {"a missing value in class 31", {101000, 31001, 12101}, false, {{V{number(31001, std::nullopt)}}, {}},
         "(descriptor 031001): the value is missing, and this field cannot say so"},
        {"a descriptor the tables lack", {63255}, false, {{V{number(63255, 1.0)}}, {}},
         "descriptor 063255 was not found in Table B"},
        {"compressed replication counts that differ", {101000, 31001, 12101}, true,
         {{V{number(31001, 1.0), number(12101, 273.15)}, V{number(31001, 0.0)}}, {}},
         "compressed delayed replication with varying factors"},
        {"compressed 2 03 references that differ", {203014, 12101, 203255, 12101}, true,
         {{V{number(12101, 1.0)}, V{number(12101, 1.0)}}, {{-1000}, {-2000}}},
         "cannot write subset 2, value 1 (descriptor 012101): compressed data has one 2 03 new reference value"},
        {"compressed texts in a field wider than 63 characters", {205064}, true,
         {{V{text(205064, "a")}, V{text(205064, "b")}}, {}}, "need a field of whole characters, at most 63"},
        {"a bitmap entry out of range", {12101, 222000, 236000, 101001, 31031}, false,
         {{V{number(12101, 273.15), marker(222000), marker(236000), number(31031, 2.0)}}, {}},
         "value 4 (descriptor 031031): value 2.0 does not fit: the field holds 0.0 to 1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = encode(c.descriptors, c.compressed, c.source);
        // Every case must fail, and its error text must contain the expected part.
        ASSERT_FALSE(written.ok());
        EXPECT_NE(describe(written.error()).find(c.expected), std::string::npos) << describe(written.error());
    }
}

// Compressed columns: the smallest increments, none where every subset has one value.
TEST(WritingCompressed, SmallestIncrementsAndNoneForEqualColumns) {
    using V = std::vector<SourceValue>;
    struct Case {
        const char* what;
        std::uint32_t descriptor;
        std::vector<SourceValue> column;  // one value per subset
        // The bits are: base width, 6 bits of increment width, then that width once per subset.
        std::size_t bits;                 // of the data written
        std::uint64_t base;
        unsigned increment_width;
    };
    // At scale 2, 273.15 is raw 27315. When every value is missing, the base is all ones and there
    // are no increments. In a missing value among equal ones, the base is 100 and the increments
    // are 0 and 1 in one bit, 1 being all ones and so missing. Equal texts are written once in the
    // base; differing ones leave a base of zeros and give 20 characters per subset.
    const std::vector<Case> cases = {
        {"equal values", 12101, {number(12101, 273.15), number(12101, 273.15)}, 16 + 6, 27315, 0},
        {"every value missing", 12101, {number(12101, std::nullopt), number(12101, std::nullopt)}, 16 + 6, 65535, 0},
        // 0 and 3 apart: 3 needs 2 bits, and all ones (3) is kept for missing: 3 bits.
        {"values 3 apart", 12101, {number(12101, 273.15), number(12101, 273.18)}, 16 + 6 + 2 * 3, 27315, 3},
        {"a missing value among equal ones", 12101, {number(12101, 1.0), number(12101, std::nullopt)}, 16 + 6 + 2,
         100, 1},
        // Class 31 has no missing value: 3 apart fits 2 bits.
        {"a factor's values 3 apart", 31002, {number(31002, 0.0), number(31002, 3.0)}, 16 + 6 + 2 * 2, 0, 2},
        // All ones is the missing value, but a column may hold it as data: base below, increment 1.
        {"values of all ones", 12101, {number(12101, 655.35), number(12101, 655.35)}, 16 + 6 + 2 * 2, 65534, 2},
        {"equal texts", 1015, {text(1015, "ABC"), text(1015, "ABC")}, 160 + 6, 0, 0},
        {"differing texts", 1015, {text(1015, "ABC"), text(1015, "ABD")}, 160 + 6 + 2 * 160, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListedValues source;
        for (const SourceValue& v : c.column) source.values.push_back(V{v});
        auto written = encode({c.descriptor}, true, source);
        ASSERT_TRUE(written.ok()) << describe(written.error());
        // The written size is exactly the bits worked out above, rounded up to whole octets.
        ASSERT_EQ(written.value().size(), (c.bits + 7) / 8);
        BitReader reader(written.value());
        // 001015 is read as 160 bits; 012101 and 031002 are read as 16.
        const auto width = static_cast<std::uint16_t>(c.descriptor == 1015 ? 160 : 16);
        if (c.descriptor == 1015) {
            std::vector<std::uint8_t> base;
            ASSERT_TRUE(reader.read_bytes(width, base).ok());
            // With an increment width of 0 the base holds the text itself, so only differing texts
            // have a base of zeros to check.
            if (c.increment_width != 0) {
                EXPECT_EQ(base, std::vector<std::uint8_t>(20, 0));
            }
        } else {
            EXPECT_EQ(reader.read_u64(width).value(), c.base);
        }
        // The increment width, counted in characters for texts and in bits for numbers.
        EXPECT_EQ(reader.read_u64(nbinc_width).value(), c.increment_width);
        // And a reader finds the values given.
        DecodedValuesSink sink(wmo_tables());
        const std::vector<std::uint32_t> descriptors = {c.descriptor};
        ASSERT_TRUE(decode_section4(DataDescription{descriptors, c.column.size(), true}, wmo_tables(),
                                    written.value(), sink).ok());
        for (std::size_t s = 0; s < c.column.size(); ++s) {
            // Subset s, and its first and only value.
            const DecodedValue& v = sink.values.at(s, 0);
            if (c.column[s].text) {
                EXPECT_EQ(*sink.values.text_of(v), *c.column[s].text);
            } else if (c.column[s].value) {
                EXPECT_NEAR(*v.raw_value, *c.column[s].value, 1e-9);
            } else {
                EXPECT_FALSE(v.raw_value.has_value());
            }
        }
    }
}

namespace {

// Listed values that also give their numbers a column at a time, as the engine's
// source of a compressed message does.
struct ListedColumns {
    // Column shows value i of every subset. descriptors_are is true only when each subset has d at
    // that position, and value gives NaN where a value is missing or has no number. Every subset
    // must hold more than i values.
    struct Column {
        const ListedValues* listed;
        std::size_t i;
        bool descriptors_are(std::uint32_t d) const {
            for (const auto& subset : listed->values)
                if (subset[i].descriptor != d) return false;
            return true;
        }
        double value(std::size_t s) const { return listed->values[s][i].value.value_or(std::nan("")); }
    };
    // A reference, so the listed values must outlive this view.
    const ListedValues& listed;

    // The one-at-a-time calls pass straight through to the listed values, so only the column path
    // differs between the two sources.
    std::size_t subsets() const { return listed.subsets(); }
    std::size_t size(std::size_t subset) const { return listed.size(subset); }
    void at(std::size_t subset, std::size_t i, SourceValue& v) const { listed.at(subset, i, v); }
    Column column(std::size_t i) const { return {&listed, i}; }
    std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const {
        return listed.new_reference(subset, k);
    }
};
// Compilation stops here if ListedColumns no longer meets GivesColumns.
static_assert(GivesColumns<ListedColumns>);

}  // namespace

// Compressed numbers taken a whole column at a time give the bytes (or the error)
// that the same values give one at a time.
TEST(WritingCompressed, ColumnsWriteAsValuesOneByOne) {
    using V = std::vector<SourceValue>;
    // Each subset gives a name, a temperature, a flag, a count of 2 and two 012102 values.
    const std::vector<std::uint32_t> descriptors = {1015, 12101, 31031, 101000, 31001, 12102};
    // Subset s of `count`: a name, a temperature, a flag and two replicated temperatures;
    // `change` alters one subset's values to make the case.
    const auto subsets = [](std::size_t count, auto change) {
        ListedValues listed;
        // A fixed seed makes every run build the same subsets.
        std::uint64_t seed = 12345;
        // Each step multiplies and adds modulo 2^64; the shift keeps the high 24 bits.
        const auto next = [&seed] { return (seed = seed * 6364136223846793005u + 1442695040888963407u) >> 40; };
        for (std::size_t s = 0; s < count; ++s) {
            // Temperatures run from 200.00 to 319.99, in hundredths.
            const double t = 200.0 + static_cast<double>(next() % 12000) / 100.0;
            // About one second temperature in five is missing.
            const std::optional<double> t2 = next() % 5 == 0 ? std::nullopt : std::optional(t + 1.5);
            listed.values.push_back(V{text(1015, s % 3 == 0 ? "ALPHA" : "BETA"), number(12101, t),
                                      number(31031, static_cast<double>(next() % 2)), number(31001, 2.0),
                                      number(12102, t2), number(12102, 250.0)});
            // change edits each subset after it is built, by value index: 1 is the temperature, 2
            // the flag, and 4 the first replicated value.
            change(s, listed.values.back());
        }
        return listed;
    };
    const auto as_is = [](std::size_t, V&) {};
    struct Case {
        const char* what;
        ListedValues listed;
    };
    const std::vector<Case> cases = {
        {"one subset", subsets(1, as_is)},
        {"many subsets, some missing", subsets(300, as_is)},
        {"every value of a column missing",
         subsets(40, [](std::size_t, V& v) { v[4] = number(12102, std::nullopt); })},
        {"values of all ones", subsets(7, [](std::size_t, V& v) { v[1] = number(12101, 655.35); })},
        {"one value of all ones", subsets(7, [](std::size_t s, V& v) { if (s == 3) v[1] = number(12101, 655.35); })},
        {"a value above its field", subsets(9, [](std::size_t s, V& v) { if (s == 5) v[1] = number(12101, 700.0); })},
        {"a value below its field", subsets(9, [](std::size_t s, V& v) { if (s == 6) v[1] = number(12101, -5.0); })},
        {"a value below its field, and one missing", subsets(9, [](std::size_t s, V& v) {
             if (s == 6) v[1] = number(12101, -5.0);
             if (s == 2) v[1] = number(12101, std::nullopt);
         })},
        {"a missing flag", subsets(9, [](std::size_t s, V& v) { if (s == 2) v[2] = number(31031, std::nullopt); })},
        {"a value out of place", subsets(9, [](std::size_t s, V& v) { if (s == 4) v[1] = number(12102, 273.15); })},
        {"texts where numbers go", subsets(3, [](std::size_t s, V& v) { if (s == 1) v[1] = text(12101, "X"); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A view of the same values, so both writes see identical data.
        const ListedColumns by_columns{c.listed};
        const DataDescription description{descriptors, c.listed.subsets(), true};
        auto one_by_one = encode_section4(description, wmo_tables(), c.listed);
        auto by_column = encode_section4(description, wmo_tables(), by_columns);
        // Both writes must succeed or both fail; on failure the error texts must match too.
        ASSERT_EQ(one_by_one.ok(), by_column.ok());
        if (one_by_one.ok()) {
            EXPECT_EQ(one_by_one.value(), by_column.value());
        } else {
            EXPECT_EQ(describe(one_by_one.error()), describe(by_column.error()));
        }
    }
}

// Uncompressed subsets written as an earlier subset's walk planned them give the
// octets (or the error) that walking each gives: the plan is left whenever a subset
// differs from it in its descriptors, its count of values or a value the walk's path
// turns on (a replication count, a bitmap entry), or holds a value that does not fit.
// A walk is planned for the first subset, and for one as large as the last walked.
TEST(WritingUncompressed, PlannedSubsetsWriteAsWalkedOnes) {
    using V = std::vector<SourceValue>;
    // A name, a temperature, a delayed replication of temperatures, a pressure, and a
    // bitmap on the last two elements choosing which one the substituted value (223255)
    // replaces: the value has that element's descriptor and field.
    const std::vector<std::uint32_t> descriptors = {1015, 12101, 101000, 31001, 12102,
                                                    10004, 223000, 236000, 101002, 31031, 223255};
    // Builds one subset's values. After 223000 the bitmap has two entries on the last two elements
    // before it; the entry given 0 marks the element that the substituted value replaces.
    const auto subset = [](std::string_view name, double t, std::vector<double> repeated, bool first_present,
                           double substituted) {
        V v{text(1015, name), number(12101, t), number(31001, static_cast<double>(repeated.size()))};
        for (const double r : repeated) v.push_back(number(12102, r));
        v.insert(v.end(), {number(10004, 101325.0), marker(223000), marker(236000),
                           number(31031, first_present ? 0.0 : 1.0), number(31031, first_present ? 1.0 : 0.0)});
        // When the first entry is marked, that element is the last replicated temperature, or the
        // count 031001 when nothing is replicated; otherwise it is the pressure 010004.
        const std::uint32_t replaced = !first_present ? 10004 : repeated.empty() ? 31001 : 12102;
        v.push_back(number(replaced, substituted));
        return v;
    };
    struct Case {
        const char* what;
        std::vector<V> subsets;
        // For example, in "alike subsets" the second and third subsets follow the first one's
        // plan, making 2.
        std::size_t as_planned;  // subsets written as planned before the error, if any
        const char* error = nullptr;  // what the write fails with
    };
    const std::vector<Case> cases = {
        {"alike subsets", {subset("A", 273.15, {270.0}, true, 280.0), subset("BB", 274.15, {271.0}, true, 281.5),
                           subset("", 250.0, {272.0}, true, 282.0)}, 2},
        {"another replication count",
         {subset("A", 273.15, {270.0}, true, 280.0), subset("B", 274.15, {271.0, 272.0}, true, 281.0),
          subset("C", 274.15, {}, true, 3.0), subset("D", 274.15, {}, true, 4.0), subset("E", 275.15, {}, true, 5.0)},
         1},
        {"the bitmap marks the other element: the substituted value is a pressure",
         {subset("A", 273.15, {270.0}, true, 280.0), subset("B", 274.15, {271.0}, false, 99000.0),
          subset("C", 275.15, {271.0}, false, 98000.0)}, 1},
        {"a pressure's field planned, then a temperature's",
         {subset("A", 273.15, {270.0}, false, 99000.0), subset("B", 274.15, {271.0}, false, 99000.0),
          subset("C", 274.15, {271.0}, true, 280.0)}, 1},
        {"a value above its field in a later subset",
         {subset("A", 273.15, {270.0}, true, 280.0), subset("B", 700.0, {271.0}, true, 281.0)}, 0,
         "subset 2, value 2 (descriptor 012101): value 700.0 does not fit"},
        {"a text too long in a later subset",
         {subset("A", 273.15, {270.0}, true, 280.0), subset("A NAME LONGER THAN TWENTY", 274.0, {271.0}, true, 281.0)},
         0, "subset 2, value 1 (descriptor 001015): text"},
        {"a value out of place in a later subset",
         {subset("A", 273.15, {270.0}, true, 280.0),
          [&] { V v = subset("B", 274.15, {271.0}, true, 281.0); v[1] = number(12102, 274.15); return v; }()}, 0,
         "subset 2, value 2 (descriptor 012102): the descriptors ask for 012101"},
        {"a missing replication count in a later subset",
         {subset("A", 273.15, {270.0}, true, 280.0),
          [&] { V v = subset("B", 274.15, {271.0}, true, 281.0); v[2] = number(31001, std::nullopt); return v; }()}, 0,
         "subset 2, value 3 (descriptor 031001): the value is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ListedValues listed{c.subsets, {}};
        const DataDescription description{descriptors, listed.subsets(), false};
        ElementLookup elements;
        // A new plan for each case, so subsets_written counts this case only.
        SubsetPlan plan;
        // The walked write passes no plan; the planned one shares elements and plan.
        auto walked = encode_section4(description, wmo_tables(), listed);
        auto planned = encode_section4(description, wmo_tables(), listed, elements, &plan);
        ASSERT_EQ(walked.ok(), c.error == nullptr) << (walked.ok() ? "" : describe(walked.error()));
        ASSERT_EQ(walked.ok(), planned.ok()) << (walked.ok() ? describe(planned.error()) : describe(walked.error()));
        // Counted even when the write fails: only subsets before the error count.
        EXPECT_EQ(plan.subsets_written, c.as_planned);
        if (walked.ok()) {
            EXPECT_EQ(walked.value(), planned.value());
            // A plan made by an earlier message serves the next one too.
            auto again = encode_section4(description, wmo_tables(), listed, elements, &plan);
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(walked.value(), again.value());
            // With the plan already made, more subsets follow it than the first time.
            EXPECT_GT(plan.subsets_written, c.as_planned);
        } else {
            EXPECT_NE(describe(walked.error()).find(c.error), std::string::npos) << describe(walked.error());
            // A planned write must fail with exactly the walked write's error.
            EXPECT_EQ(describe(walked.error()), describe(planned.error()));
        }
    }
}

// Repetitions of a group of elements are written without walking each again (a
// sounding's levels); what is read back by the reading walk, which walks every
// repetition, must be what was written, whatever operators are in force around the
// group: each case is written, read back and compared value by value.
TEST(WritingUncompressed, RepeatedGroupsReadBackAsWritten) {
    using V = std::vector<SourceValue>;
    // Three levels of 3 03 054: pressure, geopotential, temperatures and wind.
    V levels{number(31002, 3.0)};
    // After the count of 3, each level gives ten values, the sixth-from-last being a temperature
    // that falls by 3.25 per level and the dewpoint missing at level 1.
    for (int k = 0; k < 3; ++k) {
        levels.insert(levels.end(), {number(4086, 60.0 * k),
                                     number(8042, static_cast<double>(65536 >> k)), number(7004, 100000.0 - 5000 * k),
                                     number(10009, 100.0 + 450 * k), number(5015, -0.01 * k), number(6015, 0.02 * k),
                                     number(12101, 288.15 - 3.25 * k), number(12103, k == 1 ? std::nullopt
                                                                                               : std::optional(280.0)),
                                     number(11001, 10.0 * k), number(11002, 1.5 + k)});
    }
    struct Case {
        const char* what;
        std::vector<std::uint32_t> descriptors;
        V values;
    };
    // 201131 and 202129 widen 012101 by 3 bits and raise its scale by 1 until 201000 and 202000
    // end them, so 273.125 fits. 208005 makes texts 5 characters until 208000. The 999999 values
    // stand for the associated field before each element.
    const std::vector<Case> cases = {
        {"a delayed replication of a sequence", {101000, 31002, 303054}, levels},
        {"widths and scales changed (2 01, 2 02)", {201131, 202129, 101000, 31001, 12101, 201000, 202000, 12101},
         V{number(31001, 3.0), number(12101, 273.125), number(12101, 250.5), number(12101, std::nullopt),
           number(12101, 273.15)}},
        {"texts of a width set by 2 08", {208005, 102000, 31001, 301011, 1015, 208000, 1015},
         V{number(31001, 2.0), number(4001, 2024.0), number(4002, 1.0), number(4003, 9.0), text(1015, "ABCDE"),
           number(4001, 2025.0), number(4002, 12.0), number(4003, 31.0), text(1015, std::nullopt),
           text(1015, "A NAME OF 20 LETTERS")}},
        {"a bitmap and the quality values it marks",
         {12101, 12103, 11001, 222000, 101000, 31002, 31031, 1031, 1032, 101000, 31002, 33007},
         V{number(12101, 273.15), number(12103, 270.0), number(11001, 90.0), marker(222000), number(31002, 3.0),
           number(31031, 0.0), number(31031, 1.0), number(31031, 0.0), number(1031, 98.0), number(1032, 1.0),
           number(31002, 2.0), number(33007, 70.0), number(33007, std::nullopt)}},
        {"a bitmap choosing the elements substituted values stand for",
         {12101, 12103, 11001, 223000, 101000, 31002, 31031, 223255, 223255},
         V{number(12101, 273.15), number(12103, 270.0), number(11001, 90.0), marker(223000), number(31002, 3.0),
           number(31031, 1.0), number(31031, 0.0), number(31031, 0.0), number(12103, 271.0), number(11001, 95.0)}},
        {"an associated field on every element (walked)", {204007, 31021, 101000, 31001, 12101, 204000},
         V{number(31021, 1.0), number(31001, 2.0), number(999999, 5.0), number(12101, 273.15), number(999999, 6.0),
           number(12101, 274.15)}},
        {"a fixed replication holding a sequence", {103002, 301011, 4004, 12101},
         V{number(4001, 2024.0), number(4002, 6.0), number(4003, 1.0), number(4004, 12.0), number(12101, 290.0),
           number(4001, 2024.0), number(4002, 6.0), number(4003, 2.0), number(4004, 0.0), number(12101, 280.0)}},
        {"one repetition, and none", {101000, 31001, 12101, 101000, 31001, 12102},
         V{number(31001, 1.0), number(12101, 273.15), number(31001, 0.0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two identical subsets, so the second may follow the plan the first one made.
        const ListedValues listed{{c.values, c.values}, {}};  // two subsets: the second may be written as planned
        const DataDescription description{c.descriptors, listed.subsets(), false};
        auto written = encode_section4(description, wmo_tables(), listed);
        ASSERT_TRUE(written.ok()) << describe(written.error());
        ElementLookup elements;
        SubsetPlan plan;
        auto planned = encode_section4(description, wmo_tables(), listed, elements, &plan);
        ASSERT_TRUE(planned.ok()) << describe(planned.error());
        EXPECT_EQ(written.value(), planned.value());
        DecodedValuesSink sink(wmo_tables());
        // Read back by the plain reading walk, which walks every repetition.
        Status read = decode_section4(description, wmo_tables(), Bytes(written.value()), sink);
        ASSERT_TRUE(read.ok()) << describe(read.error());
        const DecodedValues& back = sink.values;
        ASSERT_EQ(back.size(), 2 * c.values.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            // Both subsets hold the same values, so value i is compared with given value i modulo
            // the subset's size.
            const SourceValue& given = c.values[i % c.values.size()];
            const DecodedValue& got = back[i];
            ASSERT_EQ(got.descriptor, given.descriptor) << "value " << i;
            const std::string* t = back.text_of(got);
            // 001015 is the only text element in these cases, and a missing text must read back as
            // no text.
            if (given.descriptor == 1015) {  // the one text element of these cases
                ASSERT_EQ(t != nullptr, given.text.has_value()) << "value " << i;
                if (t != nullptr) {
                    EXPECT_EQ(std::string_view(*t), *given.text) << "value " << i;
                }
            } else if (!given.value) {
                EXPECT_FALSE(got.raw_value) << "value " << i;
            } else if (given.descriptor != 222000) {
                ASSERT_TRUE(got.raw_value) << "value " << i;
                EXPECT_NEAR(*got.raw_value, *given.value, 1e-9) << "value " << i;
            }
        }
    }
}

// Section 1 by edition: the edition 2/3 layout against what ecCodes 2.28
// (`bufr_dump -p`) reports for real edition 3 messages, and edition 4 unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "message/bufr_message.hpp"

namespace quorvel {
namespace {

// Tests for section 1 in editions 2 to 4. Real edition 3 messages are read from a file under
// QUORVEL_TEST_DATA, split with split_messages and parsed one by one with
// parse_message_any_edition. The expected values come from ecCodes. minimal_edition3 builds a
// small message octet by octet, so single fields, the year of century and a truncated section 1
// can be tested directly. parse_message is the entry point that accepts edition 4 only, and it
// must still refuse these messages.
std::vector<std::uint8_t> read_test_file(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<BufrMessage> parse_every_edition(const std::vector<std::uint8_t>& data) {
    std::vector<BufrMessage> messages;
    auto slices = split_messages(data);
    EXPECT_TRUE(slices.ok());
    for (const MessageSlice& slice : slices.value()) {
        // Each slice is parsed separately; a failure is recorded and skipped so that the other
        // messages are still checked.
        auto message = parse_message_any_edition(slice_bytes(data, slice));
        EXPECT_TRUE(message.ok()) << describe(message.error());
        if (message.ok()) messages.push_back(std::move(message).value());
    }
    return messages;
}

TEST(Edition3Section1, FieldsAsEcCodesReadsThem) {
    const auto data = read_test_file("pybufrkit/edition3_temp_four_messages.bufr");
    const auto messages = parse_every_edition(data);
    ASSERT_EQ(messages.size(), 4u);
    // The four messages lie in the file in this order of hour.
    const int hours[] = {18, 12, 6, 0};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const BufrMessage& m = messages[i];
        EXPECT_EQ(m.edition, 3);
        EXPECT_EQ(m.master_table_number, 0);
        EXPECT_EQ(m.originating_subcentre, 0);
        EXPECT_EQ(m.originating_centre, 89);
        EXPECT_EQ(m.update_sequence_number, 0);
        EXPECT_EQ(m.data_category, 2);
        EXPECT_EQ(m.local_data_subcategory, 0);
        EXPECT_EQ(m.international_data_subcategory, 255);
        EXPECT_EQ(m.master_tables_version_number, 12);
        EXPECT_EQ(m.local_tables_version_number, 0);
        EXPECT_EQ(m.typical_year, 2007);  // year of century 7
        EXPECT_EQ(m.typical_month, 11);
        EXPECT_EQ(m.typical_day, 20);
        EXPECT_EQ(m.typical_hour, hours[i]);
        EXPECT_EQ(m.typical_minute, 0);
        EXPECT_EQ(m.number_of_subsets, 1);
        EXPECT_TRUE(m.observed_data);
        EXPECT_FALSE(m.compressed_data);
        EXPECT_FALSE(m.unexpanded_descriptors.empty());
    }
}

// Octets of a minimal edition 3 message: section 1 of 18 octets, no section 2,
// one descriptor, an empty section 4.
std::vector<std::uint8_t> minimal_edition3(std::uint8_t centre, std::uint8_t subcentre, std::uint8_t year_of_century) {
    // Section 0: 'BUFR', three octets of total length (only the last one is set below), and the
    // edition 3.
    std::vector<std::uint8_t> m = {'B', 'U', 'F', 'R', 0, 0, 0, 3};
    // Section 1 octets in order: length 18, master table 0, subcentre, centre, update sequence 7,
    // flags 0 (no section 2), category 21, local subcategory 4, master tables version 13, local
    // tables version 2, year of century, month 6, day 15, hour 9, minute 45, and one padding
    // octet.
    const std::vector<std::uint8_t> section1 = {0, 0, 18, 0, subcentre, centre, 7, 0, 21, 4, 13, 2,
                                                year_of_century, 6, 15, 9, 45, 0};
    m.insert(m.end(), section1.begin(), section1.end());
    // Section 3: length 10, a reserved octet, 3 subsets, flags 0xC0 (observed and compressed), the
    // descriptor 0x0101 (F 0, X 01, Y 001, i.e. 1001), and one padding octet.
    const std::vector<std::uint8_t> section3 = {0, 0, 10, 0, 0, 3, 0xC0, 0x01, 0x01, 0};
    m.insert(m.end(), section3.begin(), section3.end());
    // Section 4 is just its 3-octet length and one reserved octet, so there is no data.
    const std::vector<std::uint8_t> section4 = {0, 0, 4, 0};
    m.insert(m.end(), section4.begin(), section4.end());
    for (char c : std::string("7777")) m.push_back(static_cast<std::uint8_t>(c));
    // The total is 8 + 18 + 10 + 4 + 4 = 44, which fits in the lowest length octet.
    m[6] = static_cast<std::uint8_t>(m.size());
    return m;
}

TEST(Edition3Section1, SingleOctetCentresAndYearOfCentury) {
    const auto bytes = minimal_edition3(98, 5, 12);
    auto parsed = parse_message_any_edition(bytes);
    ASSERT_TRUE(parsed.ok()) << describe(parsed.error());
    const BufrMessage& m = parsed.value();
    EXPECT_EQ(m.originating_centre, 98);
    EXPECT_EQ(m.originating_subcentre, 5);
    EXPECT_EQ(m.update_sequence_number, 7);
    EXPECT_EQ(m.data_category, 21);
    EXPECT_EQ(m.local_data_subcategory, 4);
    EXPECT_EQ(m.master_tables_version_number, 13);
    EXPECT_EQ(m.local_tables_version_number, 2);
    EXPECT_EQ(m.typical_year, 2012);
    EXPECT_EQ(m.typical_month, 6);
    EXPECT_EQ(m.typical_day, 15);
    EXPECT_EQ(m.typical_hour, 9);
    EXPECT_EQ(m.typical_minute, 45);
    EXPECT_EQ(m.number_of_subsets, 3);
    EXPECT_TRUE(m.compressed_data);
    EXPECT_EQ(m.unexpanded_descriptors, std::vector<std::uint32_t>{1001});
}

TEST(Edition3Section1, EditionFourEntryStillRefusesIt) {
    const auto bytes = minimal_edition3(98, 0, 12);
    // Only the edition 4 entry point refuses this; the same octets with edition 2 parse through
    // parse_message_any_edition, while editions 1 and 5 are refused there too.
    auto refused = parse_message(bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(describe(refused.error()), "unsupported BUFR edition 3; only edition 4 is implemented");
    auto edition2 = bytes;
    edition2[7] = 2;
    EXPECT_TRUE(parse_message_any_edition(edition2).ok());
    for (std::uint8_t edition : {1, 5}) {
        auto other = bytes;
        other[7] = edition;
        EXPECT_TRUE(parse_message_any_edition(other).error().is<error_kind::UnsupportedEdition>());
    }
}

TEST(Edition3Section1, YearOfCenturyIsTakenInThe21stCentury) {
    // As ecCodes 2.28 gives typicalYear for these year-of-century octets.
    const std::pair<int, int> cases[] = {{0, 2000}, {7, 2007}, {99, 2099}, {100, 2100}, {107, 2107}};
    // Each case gives 2000 + octet, including 100 → 2100 and 107 → 2107.
    for (const auto& [yy, year] : cases) EXPECT_EQ(year_from_year_of_century(static_cast<std::uint8_t>(yy)), year);
}

TEST(Edition3Section1, ShortSectionOneIsTruncated) {
    auto bytes = minimal_edition3(98, 0, 12);
    // Cut to 24 octets, section 1, which starts at octet 8, needs octets 8 to 25 but only 16
    // remain. Setting the declared length to 24 keeps section 0 consistent, so the refusal comes
    // from section 1 itself.
    bytes.resize(24);
    bytes[6] = 24;
    EXPECT_FALSE(parse_message_any_edition(bytes).ok());
}

}  // namespace
}  // namespace quorvel

// Bit positions and refusals of the section 4 reader.
#include <gtest/gtest.h>

#include <vector>

#include "bitstream/bit_reader.hpp"

namespace quorvel {
namespace {

// Tests for BitReader. It reads a byte buffer most significant bit first, with the bit position
// held in the public field pos. read_u64 takes up to 64 bits as a number. read_bytes fills a
// vector with whole octets and then a left-aligned tail. The tests check the values read and where
// pos ends up. They also check which error comes back: ReadTooWide for a width over 64, or
// NotEnoughBits for data that runs out. On a refusal, pos stays where the refused piece began.
// error_text renders an error through describe, and expect_short_read unpacks the NotEnoughBits
// payload; most tests build their own reader and chain reads on it to move pos.
std::string error_text(const BufrError& e) { return describe(e); }

// A failed read names where it stood, what it wanted and what the data holds.
void expect_short_read(const BufrError& e, std::size_t position, std::uint16_t width, std::size_t available) {
    // ASSERT only returns from this helper, so std::get below runs only once the variant is known
    // to hold NotEnoughBits; otherwise std::get would throw bad_variant_access.
    ASSERT_TRUE(e.is<error_kind::NotEnoughBits>());
    const auto& kind = std::get<error_kind::NotEnoughBits>(e.payload);
    EXPECT_EQ(kind.position, position);
    EXPECT_EQ(kind.width, width);
    EXPECT_EQ(kind.available, available);
}

// A width of 0 succeeds with value 0 even on an empty buffer, so the bounds check must not fire
// for zero width; read_bytes with width 0 also empties a vector that held two octets, so it
// replaces its output rather than appending to it.
TEST(BitReader, WidthZeroReadsNothingEvenPastTheEnd) {
    BitReader reader({});
    auto value = reader.read_u64(0);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 0u);
    EXPECT_EQ(reader.pos, 0u);
    std::vector<std::uint8_t> bytes{1, 2};
    ASSERT_TRUE(reader.read_bytes(0, bytes).ok());
    EXPECT_TRUE(bytes.empty());
}

TEST(BitReader, ReadsAcrossOctetsAndStopsAtTheEnd) {
    const std::vector<std::uint8_t> data{0xA5};
    BitReader reader(data);
    // 0xA5 is 1010 0101: the first three bits 101 give 5, the next five 00101 give 5, and pos ends
    // at 8, the end of the data.
    EXPECT_EQ(reader.read_u64(3).value(), 5u);
    EXPECT_EQ(reader.read_u64(5).value(), 5u);
    auto failed = reader.read_u64(1);
    ASSERT_FALSE(failed.ok());
    expect_short_read(failed.error(), 8, 1, 8);
    EXPECT_EQ(error_text(failed.error()),
              "csv/table parse error: not enough bits while reading section 4 at bit 8 for width 1 (8 bits available)");
    EXPECT_EQ(reader.pos, 8u);
}

// Whichever path a read takes, one bit past the end is refused at every width.
TEST(BitReader, EveryWidthOnePastTheEndIsRefused) {
    const std::vector<std::uint8_t> data(16, 0x5A);
    for (std::uint16_t width = 1; width <= 64; ++width) {
        BitReader reader(data);
        // 16 octets hold 128 bits and pos + width is always 129, one bit too many: width 1 starts
        // at 128, width 64 at 65.
        reader.pos = data.size() * 8 - width + 1;
        auto failed = reader.read_u64(width);
        ASSERT_FALSE(failed.ok()) << width;
        expect_short_read(failed.error(), data.size() * 8 - width + 1, width, data.size() * 8);
        EXPECT_EQ(reader.pos, data.size() * 8 - width + 1);
    }
}

TEST(BitReader, SixtyFourBits) {
    const std::vector<std::uint8_t> data(8, 0xFF);
    BitReader reader(data);
    EXPECT_EQ(reader.read_u64(64).value(), UINT64_MAX);
    EXPECT_EQ(reader.pos, 64u);
}

TEST(BitReader, UnalignedSixtyFourBits) {
    // The 64 ones straddle nine octets: the low four bits of 0x0F, seven 0xFF octets and the high
    // four bits of 0xF0.
    const std::vector<std::uint8_t> data{0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
    BitReader reader(data);
    EXPECT_EQ(reader.read_u64(4).value(), 0u);
    EXPECT_EQ(reader.read_u64(64).value(), UINT64_MAX);
    EXPECT_EQ(reader.read_u64(4).value(), 0u);
}

TEST(BitReader, RefusesMoreThanSixtyFourBits) {
    const std::vector<std::uint8_t> data(16, 0);
    BitReader reader(data);
    // The width is refused before the position is looked at, so pos stays 0 although 128 bits are
    // there.
    auto failed = reader.read_u64(65);
    ASSERT_FALSE(failed.ok());
    ASSERT_TRUE(failed.error().is<error_kind::ReadTooWide>());
    EXPECT_EQ(std::get<error_kind::ReadTooWide>(failed.error().payload).width, 65u);
    EXPECT_EQ(error_text(failed.error()), "csv/table parse error: cannot read 65 bits into u64");
    EXPECT_EQ(reader.pos, 0u);
}

TEST(BitReader, EmptyDataRefusesOneBit) {
    BitReader reader({});
    auto failed = reader.read_u64(1);
    ASSERT_FALSE(failed.ok());
    expect_short_read(failed.error(), 0, 1, 0);
    EXPECT_EQ(error_text(failed.error()),
              "csv/table parse error: not enough bits while reading section 4 at bit 0 for width 1 (0 bits available)");
}

TEST(BitReader, ReadBytesLeftAligned) {
    const std::vector<std::uint8_t> data{0xAB, 0xCD};
    BitReader reader(data);
    std::vector<std::uint8_t> bytes;
    // 12 bits are one full octet 0xAB plus the high nibble of 0xCD; that nibble lands in the high
    // bits of the second octet with the low four zeroed, giving 0xC0.
    ASSERT_TRUE(reader.read_bytes(12, bytes).ok());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xAB, 0xC0}));
    EXPECT_EQ(reader.pos, 12u);
}

TEST(BitReader, ReadBytesKeepsWholeOctetsConsumedOnFailure) {
    const std::vector<std::uint8_t> data{0xAB, 0xCD};
    BitReader reader(data);
    ASSERT_TRUE(reader.read_u64(4).ok());
    std::vector<std::uint8_t> bytes;
    // After the first read pos is 4. The first octet, bits 4 to 11, succeeds. The second needs
    // bits 12 to 19 of 16, so it fails at 12 with width 8, and pos stays at 12 rather than
    // returning to 4.
    auto failed = reader.read_bytes(16, bytes);
    ASSERT_FALSE(failed.ok());
    expect_short_read(failed.error(), 12, 8, 16);
    EXPECT_EQ(error_text(failed.error()),
              "csv/table parse error: not enough bits while reading section 4 at bit 12 for width 8 (16 bits available)");
    EXPECT_EQ(reader.pos, 12u);
}

TEST(BitReader, ReadBytesPartialTailFailureReportsTheTailWidth) {
    const std::vector<std::uint8_t> data{0xFF};
    BitReader reader(data);
    std::vector<std::uint8_t> bytes;
    // 13 bits split into one octet and a 5-bit tail; the octet takes bits 0 to 7, and the tail
    // then fails at bit 8, so the error reports width 5, not 13.
    auto failed = reader.read_bytes(13, bytes);
    ASSERT_FALSE(failed.ok());
    expect_short_read(failed.error(), 8, 5, 8);
    EXPECT_EQ(error_text(failed.error()),
              "csv/table parse error: not enough bits while reading section 4 at bit 8 for width 5 (8 bits available)");
    EXPECT_EQ(reader.pos, 8u);
}

// Octets read at any bit offset are the bits read one at a time, left-aligned.
TEST(BitReader, ReadBytesAtEveryOffsetMatchesBitByBit) {
    const std::vector<std::uint8_t> data{0x9C, 0x3E, 0xA5, 0x01, 0xF7, 0x68, 0x2B, 0xD4};
    std::vector<std::uint8_t> got;  // one buffer for every read, as the decoder reuses one
    for (unsigned offset = 0; offset < 8; ++offset) {
        for (std::uint16_t width = 1; width + offset <= data.size() * 8; ++width) {
            BitReader bytes_reader(data), bit_reader(data);
            bytes_reader.pos = bit_reader.pos = offset;
            // expected has width/8 octets rounded up, e.g. 2 for width 9; bit i goes into octet
            // i/8 under mask 0x80 >> (i % 8), which is the left alignment read_bytes must match.
            std::vector<std::uint8_t> expected((width + 7u) / 8u, 0);
            for (unsigned bit = 0; bit < width; ++bit)
                if (bit_reader.read_u64(1).value() != 0) expected[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
            // Since got carries the previous result, it compares equal only if read_bytes resizes
            // the vector to the new width each time.
            ASSERT_TRUE(bytes_reader.read_bytes(width, got).ok()) << offset << " " << width;
            EXPECT_EQ(got, expected) << offset << " " << width;
            EXPECT_EQ(bytes_reader.pos, offset + width);
        }
    }
}

TEST(BitReader, SevenBitsOfAllOnes) {
    const std::vector<std::uint8_t> data{0xFF};
    BitReader reader(data);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(reader.read_bytes(7, bytes).ok());
    // Seven ones fill the top seven bits and the unread lowest bit is zero, so the octet is 0xFE.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xFE}));
}

}  // namespace
}  // namespace quorvel

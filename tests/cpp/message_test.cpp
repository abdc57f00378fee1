// Field parsers of the framing layer and the slices of the splitter.
#include <algorithm>

#include <gtest/gtest.h>

#include <vector>

#include "message/bufr_message.hpp"

namespace quorvel {
namespace {

TEST(SectionFields, LengthAndU16ReadBigEndianOrReportTheirOffset) {
    const std::vector<std::uint8_t> data{0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(read_section_length(data, 1, 3).value(), 0x020304u);
    EXPECT_EQ(read_u16(data, 2).value(), 0x0304u);

    auto length = read_section_length(data, 2, 4);
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(describe(length.error()), "section 4 at offset 2 is truncated");
    auto u16 = read_u16(data, 3);
    ASSERT_FALSE(u16.ok());
    EXPECT_EQ(describe(u16.error()), "section 0 at offset 3 is truncated");
    EXPECT_FALSE(read_section_length(data, 9, 2).ok());
}

TEST(Descriptors, TwoOctetUnpacking) {
    EXPECT_EQ(unpack_descriptor(0xC10B), 301011u);
    EXPECT_EQ(unpack_descriptor(0x0001), 1u);
    EXPECT_EQ(unpack_descriptor(0x4000), 100000u);
}

std::vector<std::uint8_t> frame(std::uint32_t declared, std::size_t actual) {
    const std::uint8_t section0[8] = {'B', 'U', 'F', 'R', static_cast<std::uint8_t>(declared >> 16),
                                      static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared), 4};
    // Sized first and then filled: growing a short vector by resize() trips a false
    // -Warray-bounds in g++ 12 at -O3.
    std::vector<std::uint8_t> f(actual, 0);
    std::copy_n(section0, std::min<std::size_t>(actual, sizeof section0), f.begin());
    return f;
}

TEST(SplitMessages, SlicesAreViewsBoundedByDeclaredLengths) {
    std::vector<std::uint8_t> buffer{'x', 'y'};
    const auto first = frame(20, 20);
    const auto second = frame(12, 12);
    buffer.insert(buffer.end(), first.begin(), first.end());
    buffer.insert(buffer.end(), 3, 'z');
    buffer.insert(buffer.end(), second.begin(), second.end());
    buffer.insert(buffer.end(), {'B', 'U', 'F'});

    auto slices = split_messages(buffer);
    ASSERT_TRUE(slices.ok());
    ASSERT_EQ(slices.value().size(), 2u);
    EXPECT_EQ(slices.value()[0].offset, 2u);
    EXPECT_EQ(slices.value()[0].length, 20u);
    EXPECT_EQ(slices.value()[1].offset, 25u);
    EXPECT_EQ(slices.value()[1].length, 12u);
    EXPECT_EQ(slice_bytes(buffer, slices.value()[1]).data(), buffer.data() + 25);
}

TEST(SplitMessages, ShortDeclaredLengthResumesInsideTheFrame) {
    auto buffer = frame(4, 8);
    const auto next = frame(10, 10);
    buffer.insert(buffer.end(), next.begin(), next.end());
    auto slices = split_messages(buffer);
    ASSERT_TRUE(slices.ok());
    ASSERT_EQ(slices.value().size(), 2u);
    EXPECT_EQ(slices.value()[0].length, 4u);
    EXPECT_EQ(slices.value()[1].offset, 8u);
}

TEST(SplitMessages, Failures) {
    auto past_end = frame(30, 29);
    past_end.insert(past_end.begin(), 5, 0);
    EXPECT_EQ(describe(split_messages(past_end).error()), "section 0 at offset 5 is truncated");
    EXPECT_EQ(describe(split_messages(frame(0, 12)).error()), "message is too short to be BUFR");
    const std::vector<std::uint8_t> short_tail{'B', 'U', 'F', 'R', 0, 0, 9};
    EXPECT_EQ(describe(split_messages(short_tail).error()), "message is too short to be BUFR");
}

}  // namespace
}  // namespace quorvel

// Field parsers of the framing layer, the slices of the splitter and the two
// modes of the message scanner.
#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/bufr_message.hpp"
#include "message/message_scanner.hpp"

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

// A frame of `length` (12 or more) octets that ends in "7777", as a real message does.
std::vector<std::uint8_t> ended(std::uint32_t length) {
    auto f = frame(length, length);
    std::copy_n("7777", 4, f.end() - 4);
    return f;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One frame as the scanner reports it: where, how long, and its error text ("" for none).
struct Frame {
    std::size_t offset;
    std::size_t length;
    std::string error;

    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << "{" << f.offset << ", " << f.length << ", \"" << f.error << "\"}";
}

std::vector<Frame> scan(const std::vector<std::uint8_t>& buffer, ScanMode mode) {
    std::vector<Frame> frames;
    MessageScanner scanner(buffer, mode);
    while (const auto m = scanner.next())
        frames.push_back({m->offset, m->length, m->frame_error ? describe(*m->frame_error) : ""});
    return frames;
}

// Strict mode is what splitting a buffer for the message parser asks: the
// first bad frame ends the scan, and the parser judges the inside of a frame
// (its end marker, a declared length below 8). Tolerant mode is what the batch
// engine asks: every marker's frame is judged whole, and a bad one is reported
// and passed over so the messages after it are still found.
TEST(MessageScanner, StrictAndTolerantModes) {
    const std::vector<std::uint8_t> junk{'x', 'y', 'z'};
    const std::string too_short = "message is too short to be BUFR";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> buffer;
        std::vector<Frame> strict;
        std::vector<Frame> tolerant;
    };
    const std::vector<Case> cases = {
        {"good frames between junk", joined({junk, ended(12), junk, ended(20), {'B', 'U', 'F'}}),
         {{3, 12, ""}, {18, 20, ""}},
         {{3, 12, ""}, {18, 20, ""}}},
        {"no end marker", joined({frame(12, 12), ended(12)}),
         {{0, 12, ""}, {12, 12, ""}},
         {{0, 12, "section 5 terminator is not 7777"}, {12, 12, ""}}},
        {"declared length below 8", joined({frame(4, 8), ended(12)}),
         {{0, 4, ""}, {8, 12, ""}},
         {{0, 4, too_short}, {8, 12, ""}}},
        {"declared length 0", joined({frame(0, 8), ended(12)}),
         {{0, 0, too_short}},
         {{0, 0, too_short}, {8, 12, ""}}},
        {"declared length past the end, a message inside", joined({frame(40, 8), ended(12)}),
         {{0, 40, "section 0 at offset 0 is truncated"}},
         {{0, 40, "section 0 at offset 0 is truncated"}, {8, 12, ""}}},
        {"marker too close to the end", joined({ended(12), {'B', 'U', 'F', 'R', 0, 0, 9}}),
         {{0, 12, ""}, {12, 0, too_short}},
         {{0, 12, ""}, {12, 0, too_short}}},
        {"a marker inside a good frame is not a message", joined({frame(20, 8), ended(12)}),
         {{0, 20, ""}},
         {{0, 20, ""}}},
        {"nothing", junk, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan(c.buffer, ScanMode::strict), c.strict);
        EXPECT_EQ(scan(c.buffer, ScanMode::tolerant), c.tolerant);
    }
}

// Splitting fails with the error of the frame strict mode stopped at; a scan
// reports every frame with the index of its buffer.
TEST(MessageScanner, SplittingAndScanningUseTheirModes) {
    const auto buffer = joined({frame(12, 12), frame(0, 8), ended(12)});
    EXPECT_EQ(describe(split_messages(buffer).error()), "message is too short to be BUFR");
    const std::vector<FoundMessage> found = scan_messages(buffer, 7);
    ASSERT_EQ(found.size(), 3u);
    for (const FoundMessage& m : found) EXPECT_EQ(m.source, 7u);
    EXPECT_EQ(found[0].edition, 4);
    EXPECT_TRUE(found[0].frame_error.has_value());
    EXPECT_FALSE(found[2].frame_error.has_value());
}

}  // namespace
}  // namespace quorvel

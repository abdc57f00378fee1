// Line splitting of the text table files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/lines.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) lines.emplace_back(take_line(text));
    return lines;
}

TEST(TakeLine, LineEnds) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(lines_of(""), Lines{});
    EXPECT_EQ(lines_of("\n"), Lines{""});
    EXPECT_EQ(lines_of("a"), Lines{"a"});
    EXPECT_EQ(lines_of("a\n"), Lines{"a"});
    EXPECT_EQ(lines_of("a\nb"), (Lines{"a", "b"}));
    EXPECT_EQ(lines_of("a\n\nb\n"), (Lines{"a", "", "b"}));
    EXPECT_EQ(lines_of("a\r\nb\r"), (Lines{"a", "b"}));
    EXPECT_EQ(lines_of("a\rb\r\r\n"), (Lines{"a\rb\r"}));  // only the CR next to the end goes
    EXPECT_EQ(lines_of("\r\n\r\n"), (Lines{"", ""}));
}

std::vector<std::string> content_lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (const auto line = next_content_line(text)) lines.emplace_back(*line);
    EXPECT_TRUE(text.empty());
    return lines;
}

// Trimmed of Unicode white space; blank and comment lines (after trimming) passed over.
TEST(NextContentLine, SkipsBlanksAndComments) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(content_lines_of(""), Lines{});
    EXPECT_EQ(content_lines_of("\n \n\t\r\n"), Lines{});
    EXPECT_EQ(content_lines_of("# c\n  #indented\n"), Lines{});
    EXPECT_EQ(content_lines_of(" a b \r\n\n#x\nc # not a comment\n"), (Lines{"a b", "c # not a comment"}));
    EXPECT_EQ(content_lines_of("\xC2\xA0" "z\xE3\x80\x80"), Lines{"z"});  // U+00A0, U+3000
}

}  // namespace
}  // namespace quorvel

// Line splitting of the text table files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/lines.hpp"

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

}  // namespace
}  // namespace quorvel

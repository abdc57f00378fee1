// Field parsers and the quoted form of texts.
#include <gtest/gtest.h>

#include "tables/text_fields.hpp"

namespace quorvel {
namespace {

// The error's text, or "<ok>" when parsing succeeded, so a test expecting an error fails with a
// readable mismatch.
template <class T>
std::string failure(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : describe(Result<T>(r).error());
}

// The text every parse error starts with.
const std::string prefix = "csv/table parse error: ";

TEST(ParseCode, TrimsWhiteSpaceThenQuotes) {
    // White space goes first, then the quotes, so the zeros inside leave 1.
    EXPECT_EQ(parse_code(" \"000001\" ").value(), 1u);
    // Two leading quotes and one trailing quote are all removed, leaving 1001.
    EXPECT_EQ(parse_code("\"\"001001\"").value(), 1001u);
    // A leading plus is accepted.
    EXPECT_EQ(parse_code("+5").value(), 5u);
    EXPECT_EQ(parse_code("\xC2\xA0" "12\xE3\x80\x80").value(), 12u);  // U+00A0 and U+3000
    EXPECT_EQ(parse_code("999999").value(), 999999u);
    // The largest u32 still fits.
    EXPECT_EQ(parse_code("4294967295").value(), 4294967295u);
}

TEST(ParseCode, Reasons) {
    struct Case { const char* text; const char* message; };
    // "\" 1\"" fails because white space inside quotes is not trimmed; "-0" fails though it is
    // zero, as a code takes no minus; each bad text is shown quoted, its own quotes escaped.
    const Case cases[] = {
        {"\"\"", "bad descriptor code \"\\\"\\\"\": cannot parse integer from empty string"},
        {"   ", "bad descriptor code \"   \": cannot parse integer from empty string"},
        {"4294967296", "bad descriptor code \"4294967296\": number too large to fit in target type"},
        {"-0", "bad descriptor code \"-0\": invalid digit found in string"},
        {"\" 1\"", "bad descriptor code \"\\\" 1\\\"\": invalid digit found in string"},
        {"12a", "bad descriptor code \"12a\": invalid digit found in string"},
        {"0x01", "bad descriptor code \"0x01\": invalid digit found in string"},
        {"+", "bad descriptor code \"+\": invalid digit found in string"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(parse_code(c.text)), prefix + c.message) << c.text;
}

TEST(NumericFields, RangesAndSigns) {
    EXPECT_EQ(parse_i32("-3").value(), -3);
    // Each type takes its exact bounds; one past either end fails as too large or too small.
    EXPECT_EQ(parse_i32("-2147483648").value(), INT32_MIN);
    EXPECT_EQ(parse_i32("2147483647").value(), INT32_MAX);
    EXPECT_EQ(parse_i64("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(parse_i64("-1024").value(), -1024);
    EXPECT_EQ(parse_u16("65535").value(), 65535);
    EXPECT_EQ(parse_u16("+7").value(), 7);

    EXPECT_EQ(failure(parse_i32("2147483648")), prefix + "bad i32 \"2147483648\": number too large to fit in target type");
    EXPECT_EQ(failure(parse_i32("-2147483649")), prefix + "bad i32 \"-2147483649\": number too small to fit in target type");
    // Unlike codes, numeric fields are not trimmed.
    EXPECT_EQ(failure(parse_i32(" 0")), prefix + "bad i32 \" 0\": invalid digit found in string");
    EXPECT_EQ(failure(parse_i32("-")), prefix + "bad i32 \"-\": invalid digit found in string");
    EXPECT_EQ(failure(parse_i64("")), prefix + "bad i64 \"\": cannot parse integer from empty string");
    // A u16 takes "+7" but no minus at all.
    EXPECT_EQ(failure(parse_u16("-1")), prefix + "bad u16 \"-1\": invalid digit found in string");
    EXPECT_EQ(failure(parse_u16("65536")), prefix + "bad u16 \"65536\": number too large to fit in target type");
    // A digit that overflows decides before a later letter is seen.
    EXPECT_EQ(failure(parse_i32("99999999999a")), prefix + "bad i32 \"99999999999a\": number too large to fit in target type");
    // At the top of the range a letter is still an invalid digit.
    EXPECT_EQ(failure(parse_u16("6553x")), prefix + "bad u16 \"6553x\": invalid digit found in string");
    EXPECT_EQ(failure(parse_code_table_key("one")), prefix + "bad code table key \"one\": invalid digit found in string");
    // Code table keys span the whole u64 range.
    EXPECT_EQ(parse_code_table_key("18446744073709551615").value(), UINT64_MAX);
}

TEST(Quoted, Escapes) {
    EXPECT_EQ(quoted_form("12a"), "\"12a\"");
    EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_form(std::string("\t\r\n\0'", 5)), "\"\\t\\r\\n\\0'\"");
    EXPECT_EQ(quoted_form("\x01\x7F"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(quoted_form("e\xCC\x81"), "\"e\\u{301}\"");          // combining acute accent
    EXPECT_EQ(quoted_form("\xC2\xA0\xE2\x80\x8B"), "\"\\u{a0}\\u{200b}\"");  // NBSP, zero-width space
    EXPECT_EQ(quoted_form("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"), "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    // Only the ends are trimmed; the inner space stays.
    EXPECT_EQ(trim_white_space("\t a b \r\n"), "a b");
    // U+2028 and U+0085 count as white space and are removed.
    EXPECT_EQ(trim_white_space("\xE2\x80\xA8x\xC2\x85"), "x");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
    // Text of spaces alone trims to empty.
    EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace quorvel

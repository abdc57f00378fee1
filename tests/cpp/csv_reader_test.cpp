// Records, quoting and the positions the CSV reader reports.
#include <gtest/gtest.h>

#include "platform/csv_reader.hpp"

namespace quorvel {
namespace {

std::vector<std::vector<std::string>> read_all(std::string_view text, CsvSettings settings, std::string* error = nullptr) {
    CsvReader reader(text, settings);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string_view> fields;
    for (;;) {
        auto more = reader.next(fields);
        if (!more.ok()) {
            if (error) *error = describe(more.error());
            return records;
        }
        if (!more.value()) return records;
        records.emplace_back(fields.begin(), fields.end());
    }
}

using Records = std::vector<std::vector<std::string>>;
const CsvSettings bar{'|', false, '#'};
const CsvSettings comma_with_header{',', true, std::nullopt};

TEST(CsvReader, TerminatorsCommentsAndEmptyLines) {
    EXPECT_EQ(read_all("#c|x\na|b\r\nc|d\re|f\n\n\ng|h", bar),
              (Records{{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}}));
    // "#" is a comment only as the first byte of a record; spaces are kept.
    EXPECT_EQ(read_all(" a|#b \n", bar), (Records{{" a", "#b "}}));
}

TEST(CsvReader, Quoting) {
    EXPECT_EQ(read_all("\"a|b\"|\"say \"\"hi\"\"\"|x\"y\n\"multi\nline\"|2|3\n", bar),
              (Records{{"a|b", "say \"hi\"", "x\"y"}, {"multi\nline", "2", "3"}}));
    EXPECT_EQ(read_all("\"ab\"cd|e\n", bar), (Records{{"abcd", "e"}}));
    // A doubled quote and text after the closing quote in one field; an empty quoted field.
    EXPECT_EQ(read_all("\"a\"\"b\"c\"d|\"\"|\"\"\"\"\n", bar), (Records{{"a\"bc\"d", "", "\""}}));
    // A quoted field left open runs to the end of the text.
    EXPECT_EQ(read_all("x|\"open\nstill", bar), (Records{{"x", "open\nstill"}}));
}

TEST(CsvReader, HeaderIsCheckedButNotReturned) {
    EXPECT_EQ(read_all("h1,h2\n1,2\n", comma_with_header), (Records{{"1", "2"}}));
}

TEST(CsvReader, FieldCountMismatchNamesRecordLineAndByte) {
    std::string error;
    const auto records = read_all("h1,h2\n1,2\n\n3,4,5\n", comma_with_header, &error);
    EXPECT_EQ(records, (Records{{"1", "2"}}));
    EXPECT_EQ(error,
              "csv/table parse error: CSV error: record 2 (line: 4, byte: 11): found record with 3 fields, "
              "but the previous record has 2 fields");
}

TEST(CsvReader, LineOfSpacesIsARecordOfOneField) {
    std::string error;
    read_all("a|b\n   \n", bar, &error);
    EXPECT_EQ(error,
              "csv/table parse error: CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, "
              "but the previous record has 2 fields");
}

TEST(CsvReader, InvalidUtf8NamesTheFieldAndIndex) {
    std::string error;
    read_all("a|b\nc|d\xFF" "e\n", bar, &error);
    EXPECT_EQ(error,
              "csv/table parse error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: "
              "invalid UTF-8 in field 1 near byte index 1");
}

}  // namespace
}  // namespace quorvel

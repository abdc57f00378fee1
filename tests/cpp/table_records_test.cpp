// The rules both Table B readers share: one record to an element, the file read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tables/table_files.hpp"

namespace quorvel {
namespace {

// Every error in this file begins with this text before its detail.
const std::string prefix = "csv/table parse error: ";

// Only code, scale, reference and width vary; abbreviation, type, name and unit are fixed
// placeholders.
TableBFields fields(std::string_view code, std::string_view scale, std::string_view reference,
                    std::string_view width) {
    return {code, "abbr", "long", "NAME", "K", scale, reference, width};
}

TEST(ElementFromFields, EveryFieldInPlace) {
    // Fields go code, abbreviation, type, name, unit, scale, reference, width; "012001" gives
    // 12001, and scale and reference keep their minus signs.
    auto element = element_from_fields({"012001", "airTemperature", "double", "TEMPERATURE", "K", "-1", "-50", "12"});
    ASSERT_TRUE(element.ok()) << describe(element.error());
    const ElementDefinition& e = element.value();
    EXPECT_EQ(e.code, 12001u);
    EXPECT_EQ(e.abbreviation, "airTemperature");
    EXPECT_EQ(e.element_type, "double");
    EXPECT_EQ(e.name, "TEMPERATURE");
    EXPECT_EQ(e.unit, "K");
    EXPECT_EQ(e.scale, -1);
    EXPECT_EQ(e.reference, -50);
    EXPECT_EQ(e.width, 12u);
}

// The first bad field in the order code, scale, reference, width gives the error.
TEST(ElementFromFields, FirstBadFieldNamesTheError) {
    struct Case { TableBFields f; const char* message; };
    // Each case makes every field before the tested one valid, so the message names that field;
    // 65536 is one past the u16 range.
    const Case cases[] = {
        {fields("x", "y", "z", "w"), "bad descriptor code \"x\": invalid digit found in string"},
        {fields("1", "y", "z", "w"), "bad i32 \"y\": invalid digit found in string"},
        {fields("1", "0", "z", "w"), "bad i64 \"z\": invalid digit found in string"},
        {fields("1", "0", "0", "w"), "bad u16 \"w\": invalid digit found in string"},
        {fields("1", "0", "0", "65536"), "bad u16 \"65536\": number too large to fit in target type"},
        {fields("1", " 0", "0", "1"), "bad i32 \" 0\": invalid digit found in string"},  // never trimmed
    };
    for (const Case& c : cases) {
        auto element = element_from_fields(c.f);
        ASSERT_FALSE(element.ok()) << c.message;
        // The whole text is compared, prefix included.
        EXPECT_EQ(describe(element.error()), prefix + c.message);
    }
}

TEST(TableBRecords, LaterRecordsReplaceEarlierOnes) {
    TableSet tables;
    // Records are one to a line with fields split at '|', and the '#' line gives no element;
    // 001001 comes twice, so two elements remain and the later one supplies name AGAIN and width
    // 8.
    const Status status = load_element_table_text(tables,
                                                  "# comment\n"
                                                  "001001|a|long|FIRST|Numeric|0|0|7\n"
                                                  "001002|b|long|OTHER|Numeric|0|0|9\n"
                                                  "001001|c|long|AGAIN|Numeric|1|2|8\n");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(tables.elements.size(), 2u);
    const ElementDefinition* e = tables.find_element(1001);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "AGAIN");
    EXPECT_EQ(e->width, 8u);
}

// Every record of a file has as many fields as the first (the CSV reader sees to that);
// a file of seven-field records holds no elements.
TEST(TableBRecords, RecordsOfSevenFieldsAreSkipped) {
    TableSet tables;
    // Both records have seven fields and are skipped, so the bad code "x" raises no error.
    ASSERT_TRUE(load_element_table_text(tables, "001001|a|long|A|K|0|0\nx|b|long|B|K|0|0\n").ok());
    EXPECT_TRUE(tables.elements.empty());
}

TEST(TableBRecords, TheColumnsPickTheFields) {
    TableSet tables;
    // The lambda reverses the columns: "1" in the last column becomes the code, "2" the
    // abbreviation, and "6", "7", "8" the scale, reference and width.
    const Status status = load_table_b_records(
        tables, "8,7,6,5,4,3,2,1\n", CsvSettings{',', false, std::nullopt},
        [](const std::vector<std::string_view>& f) -> TableBFields {
            return {f[7], f[6], f[5], f[4], f[3], f[2], f[1], f[0]};
        });
    ASSERT_TRUE(status.ok());
    const ElementDefinition* e = tables.find_element(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->abbreviation, "2");
    EXPECT_EQ(e->scale, 6);
    EXPECT_EQ(e->reference, 7);
    EXPECT_EQ(e->width, 8u);
}

TEST(TableBRecords, TheFirstBadRecordStopsTheLoad) {
    TableSet tables;
    // The first record's width "x" fails, and the valid second record does not clear that error.
    const Status status = load_element_table_text(tables, "001001|a|long|A|K|0|0|x\n001002|b|long|B|K|0|0|7\n");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(describe(Status(status).error()), prefix + "bad u16 \"x\": invalid digit found in string");
}

TEST(ReadTableFile, AnUnreadableFileIsAParseErrorWithTheSystemText) {
    // A path that does not exist; the failure is a Parse error carrying the system's text after
    // the common prefix.
    auto contents = read_table_file("/nonexistent/quorvel/element.table");
    ASSERT_FALSE(contents.ok());
    ASSERT_TRUE(contents.error().is<error_kind::Parse>());
    EXPECT_EQ(describe(contents.error()), prefix + "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel

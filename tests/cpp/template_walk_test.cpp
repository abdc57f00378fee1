// Templates: the records the describing policy of the one descriptor walk makes
// of descriptors, with a small hand-made table set.
#include <gtest/gtest.h>

#include <vector>

#include "error/bufr_error.hpp"
#include "writing/template_walk.hpp"

namespace quorvel {
namespace {

using Kind = TemplateRecordKind;

// A Table B element whose abbreviation is "e" followed by the code; name and type stay at their
// defaults.
ElementDefinition element(std::uint32_t code, const char* unit, std::int32_t scale, std::int64_t reference,
                          std::uint16_t width) {
    ElementDefinition e;
    e.code = code;
    e.abbreviation = "e" + std::to_string(code);
    e.unit = unit;
    e.scale = scale;
    e.reference = reference;
    e.width = width;
    return e;
}

// Nine elements and one sequence, 301001, which expands to a pressure followed by a temperature.
TableSet small_tables() {
    TableSet tables;
    tables.insert_element(element(1015, "CCITT IA5", 0, 0, 160));      // a station name
    tables.insert_element(element(12101, "K", 2, 0, 16));              // a temperature
    tables.insert_element(element(7004, "Pa", -1, 0, 14));             // a pressure
    tables.insert_element(element(8042, "FLAG TABLE", 0, 0, 18));      // flags
    tables.insert_element(element(31001, "Numeric", 0, 0, 8));         // delayed factor
    tables.insert_element(element(31011, "Numeric", 0, 0, 8));         // delayed repetition
    tables.insert_element(element(31021, "CODE TABLE", 0, 0, 6));      // associated field significance
    tables.insert_element(element(31031, "FLAG TABLE", 0, 0, 1));      // data present
    tables.insert_element(element(33007, "%", 0, 0, 7));               // confidence
    tables.insert_sequence({301001, {7004, 12101}});
    return tables;
}

// What a record says, comparable at once.
struct Said {
    // Only these five fields are compared; the element pointer is checked on its own in said.
    Kind kind;
    std::uint32_t code;
    std::uint16_t width;
    std::int32_t scale;
    std::int64_t reference;
    bool operator==(const Said&) const = default;
};

std::vector<Said> said(const std::vector<std::uint32_t>& descriptors) {
    const TableSet tables = small_tables();
    // A fresh small table set is built for each call.
    auto records = template_records(descriptors, tables);
    EXPECT_TRUE(records.ok()) << (records.ok() ? "" : describe(records.error()));
    std::vector<Said> out;
    // On failure an empty list comes back, so the case's comparison fails as well.
    if (!records.ok()) return out;
    for (const TemplateRecord& r : records.value()) {
        // Element and factor records point at their Table B entry; markers, group ends and
        // associated fields point at none.
        EXPECT_EQ(r.element != nullptr, r.kind == Kind::element || r.kind == Kind::factor);
        out.push_back({r.kind, r.code, r.width, r.scale, r.reference});
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<std::uint32_t> descriptors;
    std::vector<Said> records;
};

TEST(TemplateWalk, RecordsElementsAsTheOperatorsInForceWriteThem) {
    // As the table sets them: temperature 16 bits at scale 2, pressure 14 bits at scale -1, both
    // with reference 0.
    const Said temperature{Kind::element, 12101, 16, 2, 0};
    const Said pressure{Kind::element, 7004, 14, -1, 0};
    // Worked numbers: 201132 adds 132 - 128 = 4 bits, 16 to 20; 202129 adds 1 to pressure's scale
    // -1, giving 0; 207002 adds 2 to the scale and (10 × 2 + 2) / 3 = 7 bits, 16 to 23; 208004
    // makes a text 4 × 8 = 32 bits. A fixed replication yields every repetition, while a delayed
    // group appears once, closed by a group_end carrying its factor's code and width 0.
    const Case cases[] = {
        {"an element as its table has it", {12101}, {temperature}},
        {"a text's width in bits", {1015}, {{Kind::element, 1015, 160, 0, 0}}},
        {"a sequence's members", {301001}, {pressure, temperature}},
        {"a fixed replication, every repetition", {102002, 7004, 12101}, {pressure, temperature, pressure, temperature}},
        {"a delayed replication's group once, between its factor and its end",
         {12101, 101000, 31001, 301001},
         {temperature, {Kind::factor, 31001, 8, 0, 0}, pressure, temperature, {Kind::group_end, 31001, 0, 0, 0}}},
        {"a fixed replication in a delayed one: the delayed group's end only", {103000, 31001, 102002, 7004, 12101},
         {{Kind::factor, 31001, 8, 0, 0}, pressure, temperature, pressure, temperature,
          {Kind::group_end, 31001, 0, 0, 0}}},
        {"a delayed replication in a fixed one, once per repetition", {103002, 101000, 31001, 12101},
         {{Kind::factor, 31001, 8, 0, 0}, temperature, {Kind::group_end, 31001, 0, 0, 0},
          {Kind::factor, 31001, 8, 0, 0}, temperature, {Kind::group_end, 31001, 0, 0, 0}}},
        {"2 01 widens numbers, and 2 01 000 ends it", {201132, 12101, 201000, 12101},
         {{Kind::element, 12101, 20, 2, 0}, temperature}},
        {"2 02 changes scales", {202129, 7004}, {{Kind::element, 7004, 14, 0, 0}}},
        {"2 07 adds scale, reference digits and width", {207002, 12101}, {{Kind::element, 12101, 23, 4, 0}}},
        {"operators leave code and flag tables as they are", {201132, 8042}, {{Kind::element, 8042, 18, 0, 0}}},
        {"2 08 sets texts' widths", {208004, 1015}, {{Kind::element, 1015, 32, 0, 0}}},
        {"2 04: an associated field before each element but class 31", {204002, 31021, 12101, 204000, 12101},
         {{Kind::element, 31021, 6, 0, 0}, {Kind::associated, 999999, 2, 0, 0}, temperature, temperature}},
        {"2 22 000 stands as a marker; its bitmap and quality values are elements",
         {12101, 222000, 31031, 33007},
         {temperature, {Kind::marker, 222000, 0, 0, 0}, {Kind::element, 31031, 1, 0, 0},
          {Kind::element, 33007, 7, 0, 0}}},
    };
    // Each case's text tags its mismatch.
    for (const Case& c : cases) EXPECT_EQ(said(c.descriptors), c.records) << c.what;
}

TEST(TemplateWalk, RefusesWhatATemplateCannotHoldWithTheWalksErrors) {
    // One table set serves every refused case.
    const TableSet tables = small_tables();
    struct Refused {
        const char* what;
        std::vector<std::uint32_t> descriptors;
        const char* text;
    };
    // A descriptor is shown with six digits, so 99999 appears as 099999; 31011 is in the table yet
    // refused as a delayed factor, and 101000 with nothing after it lacks its factor.
    const Refused cases[] = {
        {"an unknown element", {12101, 99999}, "descriptor 099999 was not found in Table B"},
        {"an unknown sequence", {309999}, "descriptor 309999 was not found in Table D"},
        {"values marked by a bitmap", {12101, 223000}, "operator 223000 is not supported"},
        {"new reference values", {203010, 12101}, "operator 203010 is not supported"},
        {"characters of 2 05", {205003}, "operator 205003 is not supported"},
        {"delayed repetition", {101000, 31011, 12101}, "unsupported replication descriptor 031011"},
        {"a delayed replication without its factor", {101000}, "replication descriptor 101000"},
    };
    for (const Refused& c : cases) {
        auto records = template_records(c.descriptors, tables);
        ASSERT_FALSE(records.ok()) << c.what;
        // Only a part of the text must appear, anywhere in the package's description of the error.
        EXPECT_NE(describe_in_package(records.error()).find(c.text), std::string::npos)
            << c.what << ": " << describe_in_package(records.error());
    }
}

}  // namespace
}  // namespace quorvel

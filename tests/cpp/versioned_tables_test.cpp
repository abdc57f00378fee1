// The versioned table store: version ranges, the stand-in version for
// unbundled ones, reading errors, the bundled store against the tables it was
// made from, and code/flag tables from the WMO CSV files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tables/versioned_tables.hpp"
#include "tables/wmo_code_flag_tables.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const std::string bundled_store = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/wmo_versions";
const std::string bundled_v45 = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/wmo_bufr4_v45";
// A fixed system path. The ecCodes comparisons below skip themselves when it is not a directory,
// so the suite also passes where those tables are not installed.
const std::string eccodes_wmo = "/usr/share/eccodes/definitions/bufr/tables/0/wmo";

// Ten tab-separated columns, where first and last bound the inclusive range of versions a row
// holds for. The loader refuses a file whose first line is not this one, as RefusedStores shows
// with the type column left out and with an empty file.
constexpr const char* element_header = "first\tlast\tcode\tkey\ttype\tname\tunit\tscale\treference\twidth\n";
// A sequence row lists its members as six-digit codes separated by single spaces. RefusedStores
// shows that a doubled space is refused as a bad descriptor code.
constexpr const char* sequence_header = "first\tlast\tcode\tmembers\n";

// A fresh directory under the system's temporary directory, named after the running test.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The directory is named after the suite and the test, so each test has its own directory
        // and never sees files another test wrote.
        path_ = fs::temp_directory_path() / (std::string("quorvel_") + info->test_suite_name() + "_" + info->name());
        // Removes whatever an earlier run left when it ended before the destructor ran, so each
        // test starts from an empty directory.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() { fs::remove_all(path_); }
    void write(const std::string& name, const std::string& text) const {
        // Binary mode writes each "\n" as given on every platform, and an existing file of the
        // same name is truncated. The stream is a temporary, so the file is closed before write
        // returns.
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Returns a loaded store or ends the whole test program. A failed load has no store to return, so
// the failure is recorded first and abort follows.
VersionedTables load_or_fail(const std::string& dir) {
    auto loaded = VersionedTables::load(dir);
    if (!loaded.ok()) {
        ADD_FAILURE() << describe(loaded.error());
        std::abort();
    }
    // Moves the store out of the result instead of copying it.
    return std::move(loaded).value();
}

// When the store loads, "(loaded)" is returned. It contains none of the error texts the tests
// search for, so a store that should have been refused fails the find with this text shown.
std::string error_of(const ScratchDir& dir) {
    auto loaded = VersionedTables::load(dir.str());
    return loaded.ok() ? "(loaded)" : describe(loaded.error());
}

// --- a small store --------------------------------------------------------------------

class SmallStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows are chosen for the version tests. 012101 changes width from 12 to 16 at version
        // 21 and gives its type only in the first row. 020011 is absent from 16 to 19. 001015 has
        // a quoted name with doubled quotes and an embedded tab.
        dir.write("elements.tsv", std::string(element_header) +
                                      "13\t20\t012101\tairTemperature\tdouble\tTEMPERATURE\tK\t2\t0\t12\n"
                                      "21\t40\t012101\tairTemperature\t\tTemperature\tK\t2\t0\t16\n"
                                      "13\t15\t020011\tcloudAmount\t\tCloud amount\tCode table\t0\t0\t4\n"
                                      "20\t40\t020011\tcloudAmount\t\tCloud amount\tCode table\t0\t0\t4\n"
                                      "13\t40\t001015\t\t\t\"Name with \"\"quotes\"\"\tand a tab\"\tCCITT IA5\t0\t0\t160\n");
        // 301011 has three members up to version 29 and two from version 30 on.
        dir.write("sequences.tsv", std::string(sequence_header) +
                                       "13\t29\t301011\t004001 004002 004003\n"
                                       "30\t40\t301011\t004001 004002\n");
    }
    // gtest builds the fixture anew for each test, so every test gets a fresh directory, removed
    // when the fixture is destroyed.
    ScratchDir dir;
};

TEST_F(SmallStore, VersionsBundledAreThoseTheElementsCover) {
    const VersionedTables store = load_or_fail(dir.str());
    // The element rows start at 13 at the earliest and end at 40 at the latest, so those bound the
    // versions.
    EXPECT_EQ(store.oldest_version(), 13);
    EXPECT_EQ(store.newest_version(), 40);
}

TEST_F(SmallStore, StandInVersion) {
    const VersionedTables store = load_or_fail(dir.str());
    // Versions below the oldest (0, -1, 12) are served by the oldest, and versions above the
    // newest (41, 255) by the newest. A version in between is used as it is, such as 27, which no
    // row starts or ends on.
    const struct { int requested, used; } cases[] = {
        {0, 13}, {2, 13}, {12, 13}, {13, 13}, {27, 27}, {40, 40}, {41, 40}, {255, 40}, {-1, 13},
    };
    for (const auto& c : cases) EXPECT_EQ(store.version_for(c.requested), c.used) << c.requested;
}

TEST_F(SmallStore, EachVersionGetsTheEntriesWhoseRangeHoldsIt) {
    const VersionedTables store = load_or_fail(dir.str());
    // Version 16, for one: 012101's row 13-20 gives width 12, neither of 020011's ranges (13-15,
    // 20-40) holds 16, and 301011's row 13-29 gives three members.
    const struct { int version; std::uint16_t width; bool cloud_amount; std::size_t members; } cases[] = {
        {13, 12, true, 3}, {15, 12, true, 3}, {16, 12, false, 3}, {19, 12, false, 3}, {20, 12, true, 3},
        {21, 16, true, 3}, {29, 16, true, 3}, {30, 16, true, 2}, {40, 16, true, 2},
        {5, 12, true, 3},  // older than bundled: the oldest
        {50, 16, true, 2},  // newer than bundled: the newest
    };
    for (const auto& c : cases) {
        // table_set takes any int, so versions 5 and 50 fall back to the bundled ends as
        // version_for does.
        const TableSet t = store.table_set(c.version);
        SCOPED_TRACE(c.version);
        ASSERT_NE(t.find_element(12101), nullptr);
        EXPECT_EQ(t.find_element(12101)->width, c.width);
        EXPECT_EQ(t.find_element(20011) != nullptr, c.cloud_amount);
        ASSERT_NE(t.find_sequence(301011), nullptr);
        EXPECT_EQ(t.find_sequence(301011)->members.size(), c.members);
        // 012101 and 001015 hold in every version; 020011 adds one element only where its range
        // holds.
        EXPECT_EQ(t.elements.size(), 2u + (c.cloud_amount ? 1 : 0));
        // The store itself holds no code tables. They come only from load_wmo_code_flag_tables, as
        // the last test of this file shows.
        EXPECT_TRUE(t.code_tables.empty());
    }
}

TEST_F(SmallStore, FieldsAsStoredTypeFromUnitWhenEmpty) {
    // The type column is kept where given. Where it is empty, the type follows from the unit: K
    // gives long, a code table gives code, and CCITT IA5 gives string.
    const VersionedTables store = load_or_fail(dir.str());
    const TableSet old = store.table_set(13);
    // A reference into old, which must stay alive while t13 is used.
    const ElementDefinition& t13 = *old.find_element(12101);
    EXPECT_EQ(t13.abbreviation, "airTemperature");
    EXPECT_EQ(t13.element_type, "double");  // given: kept
    EXPECT_EQ(t13.name, "TEMPERATURE");
    EXPECT_EQ(t13.unit, "K");
    EXPECT_EQ(t13.scale, 2);
    EXPECT_EQ(t13.reference, 0);
    const TableSet late = store.table_set(30);
    // At version 30 the second row of 012101 applies, whose type column is empty, so its type
    // comes from the unit K.
    EXPECT_EQ(late.find_element(12101)->element_type, "long");
    EXPECT_EQ(late.find_element(20011)->element_type, "code");
    EXPECT_EQ(late.find_element(1015)->element_type, "string");
    // The quoted field is read CSV-style: doubled quotes become one, and the tab inside the quotes
    // is kept instead of splitting the row.
    EXPECT_EQ(late.find_element(1015)->name, "Name with \"quotes\"\tand a tab");
    EXPECT_EQ(late.find_element(1015)->abbreviation, "");
    // Members are read as numbers, so "004001" becomes 4001.
    EXPECT_EQ(late.find_sequence(301011)->members, (std::vector<std::uint32_t>{4001, 4002}));
}

// --- one text per definition -------------------------------------------------------------

TEST(SameUnit, SpellingsOfOneUnit) {
    // These cases treat the following as the same unit: code and flag table names in upper case
    // and mixed case, a space before a bracket or none, factors in another order, sr in either
    // case, deg and degree true, /m and m-1, and byte-escaped spellings against ASCII ones. m and
    // km, K and degree true, flag and code tables, and a plain code table against a common one
    // stay apart. CCITT IA5 matches only in its exact spelling.
    const struct { const char* a; const char* b; bool same; } cases[] = {
        {"K", "K", true}, {"CODE TABLE", "Code table", true}, {"FLAG TABLE", "Flag table", true},
        {"deg", "degree true", true}, {"m-1 Sr-1", "m-1 sr-1", true}, {"/m", "m-1", true},
        {"m2 rad-1 s", "m2 s rad-1", true}, {"log (m-2)", "log(m-2)", true}, {"0/00", "\xE2\x80\xB0", true},
        {"umol/kg", "\xC2\xB5mol kg-1", true}, {"umol kg-1", "umol/kg", true},
        {"Common CODE TABLE C-1", "Common Code table C-1", true},
        {"m", "km", false}, {"K", "degree true", false}, {"FLAG TABLE", "Code table", false},
        {"CODE TABLE", "Common Code table C-1", false},  // read as a number, not as a code table
        {"CCITT IA5", "ccitt ia5", false},                // only this spelling is text
    };
    for (const auto& c : cases) EXPECT_EQ(same_unit(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(NewestTexts, EachDefinitionTakesTheTextsOfItsNewestVersion) {
    ScratchDir dir;
    // A chain is a run of rows of one code over consecutive versions with the same width, scale
    // and unit (as same_unit judges it). give_newest_texts gives every row of a chain the name and
    // unit of its newest row. 011001's three rows form one chain because DEG, deg and degree true
    // count as one unit.
    dir.write("elements.tsv", std::string(element_header) +
                                  // Three versions of one definition: all read as the newest.
                                  "13\t15\t011001\twindDirection\t\tWIND DIRECTION\tDEG\t0\t0\t9\n"
                                  "16\t20\t011001\twindDirection\t\tWind Direction\tdeg\t0\t0\t9\n"
                                  "21\t40\t011001\twindDirection\t\tWind direction\tdegree true\t0\t0\t9\n"
                                  // A new width ends the chain: the older entry keeps its texts.
                                  "13\t20\t012101\ttemperature\t\tTEMPERATURE\tK\t2\t0\t12\n"
                                  "21\t40\t012101\tairTemperature\t\tTemperature\tK\t2\t0\t16\n"
                                  // So do a new scale, a new unit, and versions without the element.
                                  "13\t20\t010004\tpressure\t\tPRESSURE\tPA\t-1\t0\t14\n"
                                  "21\t40\t010004\tpressure\t\tPressure\tPa\t0\t0\t14\n"
                                  "13\t20\t007001\theight\t\tHEIGHT\tM\t0\t0\t15\n"
                                  "21\t40\t007001\theight\t\tHeight\tkm\t0\t0\t15\n"
                                  "13\t15\t020011\tcloudAmount\t\tCLOUD AMOUNT\tCODE TABLE\t0\t0\t4\n"
                                  "20\t40\t020011\tcloudAmount\t\tCloud amount\tCode table\t0\t0\t4\n");
    // A sequences file holding only its header is accepted; only an element file without rows is
    // refused.
    dir.write("sequences.tsv", sequence_header);
    VersionedTables store = load_or_fail(dir.str());
    // Before give_newest_texts, each row keeps its own texts.
    EXPECT_EQ(store.table_set(13).find_element(11001)->name, "WIND DIRECTION");  // as stored until asked
    // Changes the store in place, which is why store is not const.
    store.give_newest_texts();
    const struct { int version; std::uint32_t code; const char* key; const char* name; const char* unit; } cases[] = {
        {13, 11001, "windDirection", "Wind direction", "degree true"},
        {16, 11001, "windDirection", "Wind direction", "degree true"},
        {40, 11001, "windDirection", "Wind direction", "degree true"},
        {13, 12101, "temperature", "TEMPERATURE", "K"},  // keys stay each version's own
        {21, 12101, "airTemperature", "Temperature", "K"},
        {13, 10004, "pressure", "PRESSURE", "PA"},
        {13, 7001, "height", "HEIGHT", "M"},
        {13, 20011, "cloudAmount", "CLOUD AMOUNT", "CODE TABLE"},
        {20, 20011, "cloudAmount", "Cloud amount", "Code table"},
    };
    for (const auto& c : cases) {
        const TableSet t = store.table_set(c.version);
        const ElementDefinition* e = t.find_element(c.code);
        ASSERT_NE(e, nullptr) << c.version << " " << c.code;
        EXPECT_EQ(e->abbreviation, c.key) << c.version << " " << c.code;
        EXPECT_EQ(e->name, c.name) << c.version << " " << c.code;
        EXPECT_EQ(e->unit, c.unit) << c.version << " " << c.code;
    }
}

TEST(NewestTexts, TheBundledStoreReadsVersion14AsVersion45WhereTheDefinitionHolds) {
    // Because 0 14 001's width changes between versions 13 and 14, only versions 14 and later join
    // version 45's chain.
    VersionedTables store = load_or_fail(bundled_store);
    store.give_newest_texts();
    // 0 14 001: 12 bits in v13, 17 from v14 on; 0 12 001 and 0 02 001 as in v45 since v13.
    const struct { int version; std::uint32_t code; const char* name; const char* unit; } cases[] = {
        {13, 14001, "LONG-WAVE RADIATION, INTEGRATED OVER 24 HOURS", "J m-2"},
        {14, 14001, "Long-wave radiation, integrated over 24 hours", "J m-2"},
        {14, 2001, "Type of station", "Code table"},
        {45, 2001, "Type of station", "Code table"},
    };
    for (const auto& c : cases) {
        const TableSet t = store.table_set(c.version);
        const ElementDefinition* e = t.find_element(c.code);
        ASSERT_NE(e, nullptr) << c.version << " " << c.code;
        EXPECT_EQ(e->name, c.name) << c.version << " " << c.code;
        EXPECT_EQ(e->unit, c.unit) << c.version << " " << c.code;
    }
}

TEST(VersionedTablesErrors, RefusedStores) {
    // Each case spoils one thing. In order: the type column left out, an empty file, a sequence
    // header without members, an element file with no rows, a range whose first version is past
    // its last, an eleventh field, a width that is not a number, and a doubled space in a member
    // list.
    const struct { const char* elements; const char* sequences; const char* error_part; } cases[] = {
        {"first\tlast\tcode\tkey\tname\tunit\tscale\treference\twidth\n", sequence_header, "must name the columns"},
        {"", sequence_header, "must name the columns"},
        {element_header, "first\tlast\tcode\n", "must name the columns"},
        {element_header, sequence_header, "no elements"},
        {"*14\t13\t001001\tk\t\tn\tu\t0\t0\t7\n", sequence_header, "version range 14-13 is empty"},
        {"*13\t14\t001001\tk\t\tn\tu\t0\t0\t7\t9\n", sequence_header, "fields"},
        {"*13\t14\t001001\tk\t\tn\tu\t0\t0\tseven\n", sequence_header, "bad u16"},
        {"*13\t14\t001001\tk\t\tn\tu\t0\t0\t7\n", "*13\t14\t301001\t001001  001002\n", "bad descriptor code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_part);
        ScratchDir dir;
        // A leading "*" stands for the header line.
        const auto with_header = [](const char* text, const char* header) {
            // text + 1 skips the star; any other text is written exactly as it stands, with no
            // header.
            return text[0] == '*' ? std::string(header) + (text + 1) : std::string(text);
        };
        dir.write("elements.tsv", with_header(c.elements, element_header));
        dir.write("sequences.tsv", with_header(c.sequences, sequence_header));
        // error_of loads the store a second time only to show the whole message when the check
        // fails.
        EXPECT_NE(error_of(dir).find(c.error_part), std::string::npos) << error_of(dir);
    }
}

TEST(VersionedTablesErrors, MissingFiles) {
    ScratchDir dir;
    // With no elements.tsv at all, the load fails with an operating system error.
    EXPECT_NE(error_of(dir).find("os error"), std::string::npos);
    dir.write("elements.tsv", std::string(element_header) + "13\t14\t001001\tk\t\tn\tu\t0\t0\t7\n");
    EXPECT_NE(error_of(dir).find("os error"), std::string::npos);  // sequences.tsv is required too
    // load_wmo_version reads one version straight from a directory and fails when that directory
    // is missing.
    EXPECT_FALSE(load_wmo_version(dir.str() + "/missing", 13).ok());
}

// --- the bundled store ----------------------------------------------------------------

const VersionedTables& bundled() {
    // Loaded once, on the first call, and shared by every test below. A store that fails to load
    // ends the program through load_or_fail. Since give_newest_texts is never called on it, each
    // version keeps its own texts.
    static const VersionedTables store = load_or_fail(bundled_store);
    return store;
}

TEST(BundledStore, CoversVersions13To45) {
    EXPECT_EQ(bundled().oldest_version(), 13);
    EXPECT_EQ(bundled().newest_version(), 45);
}

TEST(BundledStore, WidthsFollowTheVersion) {
    // 0 14 001, long-wave radiation over 24 hours: 12 bits in v13, 17 from v14 on.
    const struct { int version; std::uint16_t width; const char* name; } cases[] = {
        {13, 12, "LONG-WAVE RADIATION, INTEGRATED OVER 24 HOURS"},
        {14, 17, "LONG-WAVE RADIATION, INTEGRATED OVER 24 HOURS"},
        {45, 17, "Long-wave radiation, integrated over 24 hours"},
    };
    for (const auto& c : cases) {
        const TableSet t = bundled().table_set(c.version);
        const ElementDefinition* e = t.find_element(14001);
        ASSERT_NE(e, nullptr) << c.version;
        EXPECT_EQ(e->width, c.width) << c.version;
        EXPECT_EQ(e->name, c.name) << c.version;
        EXPECT_EQ(e->abbreviation, "longWaveRadiationIntegratedOver24Hours") << c.version;
    }
}

TEST(BundledStore, OneVersionStraightFromTheStore) {
    // load_wmo_version builds the table set of one version without a VersionedTables in between,
    // and version 13 gives the 12-bit width.
    auto loaded = load_wmo_version(bundled_store, 13);
    ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
    ASSERT_NE(loaded.value().find_element(14001), nullptr);
    EXPECT_EQ(loaded.value().find_element(14001)->width, 12);
}

void expect_same_elements(const TableSet& expected, const TableSet& actual, bool with_key_and_type) {
    // Checks that actual has as many elements as expected, and that each expected code is present
    // with the same fields. with_key_and_type gates only the abbreviation; element_type is
    // compared either way. An ASSERT here returns from this helper alone, ending the loop at the
    // first missing code.
    EXPECT_EQ(actual.elements.size(), expected.elements.size());
    for (const auto& [code, e] : expected.elements) {
        const ElementDefinition* a = actual.find_element(code);
        ASSERT_NE(a, nullptr) << code_text(code);
        EXPECT_EQ(a->name, e.name) << code_text(code);
        EXPECT_EQ(a->unit, e.unit) << code_text(code);
        EXPECT_EQ(a->scale, e.scale) << code_text(code);
        EXPECT_EQ(a->reference, e.reference) << code_text(code);
        EXPECT_EQ(a->width, e.width) << code_text(code);
        EXPECT_EQ(a->element_type, e.element_type) << code_text(code);
        if (with_key_and_type) {
            EXPECT_EQ(a->abbreviation, e.abbreviation) << code_text(code);
        }
    }
}

void expect_same_sequences(const TableSet& expected, const TableSet& actual) {
    // Requires the same count of sequences, and the same members in the same order for each
    // expected code.
    EXPECT_EQ(actual.sequences.size(), expected.sequences.size());
    for (const auto& [code, s] : expected.sequences) {
        const SequenceDefinition* a = actual.find_sequence(code);
        ASSERT_NE(a, nullptr) << code_text(code);
        EXPECT_EQ(a->members, s.members) << code_text(code);
    }
}

TEST(BundledStore, Version45IsTheBundledWmoCsvTables) {
    // Version 45 of the store must match the tables read from the WMO CSV files, abbreviations
    // aside.
    auto wmo = TableSet::from_bufr4_45(bundled_v45);
    ASSERT_TRUE(wmo.ok()) << describe(wmo.error());
    const TableSet stored = bundled().table_set(45);
    expect_same_elements(wmo.value(), stored, false);
    expect_same_sequences(wmo.value(), stored);
}

// Versions 13 to 30 come from the ecCodes-style tables of Debian's libeccodes-data.
TEST(BundledStore, Versions13To30AreTheEcCodesTables) {
    if (!fs::is_directory(eccodes_wmo)) GTEST_SKIP() << eccodes_wmo << " absent: install Debian's libeccodes-data";
    for (int version = 13; version <= 30; ++version) {
        SCOPED_TRACE(version);
        // Each version has its own ecCodes directory, named by its number.
        auto ec = TableSet::from_eccodes_dir(eccodes_wmo + "/" + std::to_string(version));
        ASSERT_TRUE(ec.ok()) << describe(ec.error());
        const TableSet stored = bundled().table_set(version);
        expect_same_elements(ec.value(), stored, true);
        expect_same_sequences(ec.value(), stored);
    }
}

// Later versions take their keys from the ecCodes table of the same version where it has the code.
TEST(BundledStore, KeysOfLaterVersionsAreTheEcCodesAbbreviations) {
    if (!fs::is_directory(eccodes_wmo)) GTEST_SKIP() << eccodes_wmo << " absent: install Debian's libeccodes-data";
    for (int version = 31; version <= 45; ++version) {
        const std::string dir = eccodes_wmo + "/" + std::to_string(version);
        // A version with no ecCodes directory is passed over instead of failing.
        if (!fs::is_directory(dir)) continue;
        SCOPED_TRACE(version);
        auto ec = TableSet::from_eccodes_dir(dir);
        ASSERT_TRUE(ec.ok()) << describe(ec.error());
        const TableSet stored = bundled().table_set(version);
        // Only codes present in both tables are compared, and only their keys.
        for (const auto& [code, e] : ec.value().elements) {
            const ElementDefinition* a = stored.find_element(code);
            if (a != nullptr) {
                EXPECT_EQ(a->abbreviation, e.abbreviation) << code_text(code);
            }
        }
    }
}

// --- code and flag tables -------------------------------------------------------------

TEST(WmoCodeFlagTables, FiguresRangesAndWhatIsLeftOut) {
    ScratchDir dir;
    // Columns in another order than the WMO files: they are found by name.
    dir.write("BUFRCREX_CodeFlag_en_20.csv",
              "Status,FXY,ElementName_en,EntryName_sub2_en,CodeFigure,EntryName_en,EntryName_sub1_en\n"
              "Operational,020011,Cloud amount,,0,0,\n"
              "Operational,020011,Cloud amount,,1,1 okta or less,\"but not zero\"\n"
              "Operational,020011,Cloud amount,c,2,a,b\n"
              "Operational,020011,Cloud amount,,10 - 12,Reserved,\n"
              "Operational,020011,Cloud amount,,15,Missing value,\n"
              "Operational,020011,Cloud amount,,,A note without a figure,\n"
              "Operational,020011,Cloud amount,,3-4099,Too wide to hold,\n"
              "Operational,020011,Cloud amount,,5000-9095,Just narrow enough,\n"
              "Operational,020012,Flags,,1,First bit,\n"
              "Operational,020012,Flags,,All 4,Missing value,\n"
              "Operational,001007,Satellite identifier,,,,\n");
    dir.write("BUFRCREX_CodeFlag_en_01.csv",
              "FXY,ElementName_en,CodeFigure,EntryName_en,EntryName_sub1_en,EntryName_sub2_en\n"
              "001003,WMO Region,1,Region I,,\n");
    // Only the code and flag files are read, so this file, which has none of their columns, does
    // not get the read refused.
    dir.write("BUFRCREX_TableB_en_01.csv", "not,a,code,table\n");  // other WMO files are not read
    auto read = read_wmo_code_flag_tables(dir.str());
    ASSERT_TRUE(read.ok()) << describe(read.error());
    const CodeTables& t = read.value();
    ASSERT_EQ(t.count(20011), 1u);
    const CodeTable& cloud = t.at(20011);
    const struct { std::uint64_t raw; const char* meaning; } present[] = {
        {0, "0"}, {1, "1 okta or less but not zero"}, {2, "a b c"}, {10, "Reserved"}, {11, "Reserved"},
        {12, "Reserved"}, {15, "Missing value"}, {5000, "Just narrow enough"}, {9095, "Just narrow enough"},
    };
    for (const auto& p : present) {
        ASSERT_EQ(cloud.count(p.raw), 1u) << p.raw;
        EXPECT_EQ(cloud.at(p.raw), p.meaning) << p.raw;
    }
    // 3-4099 spans 4097 values, one more than a range may; 5000-9095 spans exactly 4096.
    for (const std::uint64_t absent : {3u, 9u, 13u, 4099u, 4999u, 9096u}) EXPECT_EQ(cloud.count(absent), 0u) << absent;
    // Seven single figures (0, 1, 2, 10, 11, 12, 15), plus the 4096 figures of 5000-9095.
    EXPECT_EQ(cloud.size(), 7u + 4096u);
    // "All 4" gives no entry; an element with no figures gets no table at all.
    EXPECT_EQ(t.at(20012), (CodeTable{{1, "First bit"}}));
    // 001007's only row has no figure, so no table is made for it at all.
    EXPECT_EQ(t.count(1007), 0u);
    EXPECT_EQ(t.at(1003), (CodeTable{{1, "Region I"}}));
    // The three tables are 020011, 020012 and 001003.
    EXPECT_EQ(t.size(), 3u);
}

TEST(WmoCodeFlagTables, AFileWithoutANeededColumnIsRefused) {
    ScratchDir dir;
    // "Figure" stands where "CodeFigure" belongs, and the error names the missing column.
    dir.write("BUFRCREX_CodeFlag_en_01.csv", "FXY,ElementName_en,Figure,EntryName_en,EntryName_sub1_en,EntryName_sub2_en\n");
    auto read = read_wmo_code_flag_tables(dir.str());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(describe(read.error()).find("no column CodeFigure"), std::string::npos) << describe(read.error());
}

TEST(WmoCodeFlagTables, BundledV45IntoATableSet) {
    TableSet tables = bundled().table_set(45);
    // Adds code and flag tables to a table set that already holds Table B and D for version 45.
    const Status loaded = load_wmo_code_flag_tables(tables, bundled_v45);
    ASSERT_TRUE(loaded.ok()) << describe(Status(loaded).error());
    const struct { std::uint32_t code; std::uint64_t raw; const char* meaning; } cases[] = {
        {1003, 0, "Antarctica"},
        {20012, 63, "Missing value"},  // kept as the tables give it
        {20012, 50, "Reserved"},       // from the range 50-58
        {2002, 1, "Certified instruments"},  // a flag table: bit 1
    };
    for (const auto& c : cases) {
        const std::string* meaning = tables.code_meaning(c.code, c.raw);
        ASSERT_NE(meaning, nullptr) << c.code << " " << c.raw;
        EXPECT_EQ(*meaning, c.meaning);
    }
    EXPECT_EQ(tables.code_meaning(1036, 100), nullptr);  // inside the 0-36000 "Reserved" span: too wide to hold
    EXPECT_EQ(tables.code_meaning(2002, 15), nullptr);   // "All 4": the missing value
    EXPECT_NE(tables.find_element(1003), nullptr);       // Table B and Table D stay
}

}  // namespace
}  // namespace quorvel

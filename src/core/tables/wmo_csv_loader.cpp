// The WMO BUFR4 tables as CSV files: one Table B file per class
// (BUFRCREX_TableB_en_XX.csv) and Table D files (BUFR_TableD_en_XX.csv).
#include <map>

#include "platform/csv_reader.hpp"
#include "platform/files.hpp"
#include "tables/table_files.hpp"
#include "tables/table_set.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

constexpr std::string_view table_b_prefix = "BUFRCREX_TableB_en_";
constexpr std::string_view table_d_prefix = "BUFR_TableD_en_";
constexpr CsvSettings wmo_csv{',', true, std::nullopt};

// Columns: ClassNo, ClassName, FXY, ElementName, BUFR_Unit, BUFR_Scale,
// BUFR_ReferenceValue, BUFR_DataWidth_Bits, ...
Status load_table_b_file(TableSet& tables, const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    CsvReader reader(text_of(contents), wmo_csv);
    std::vector<std::string_view> f;
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(f));
        if (!more) return {};
        if (f.size() < 8) continue;
        ElementDefinition e;
        QV_ASSIGN(e.code, parse_code(f[2]));
        e.element_type = element_type_for_unit(f[4]);
        e.name = f[3];
        e.unit = f[4];
        QV_ASSIGN(e.scale, parse_i32(f[5]));
        QV_ASSIGN(e.reference, parse_i64(f[6]));
        QV_ASSIGN(e.width, parse_u16(f[7]));
        tables.insert_element(std::move(e));
    }
}

// Columns: Category, CategoryOfSequences, FXY1 (the sequence), Title, SubTitle,
// FXY2 (one member), ... Each record adds one member, in record order.
Status load_table_d_file(TableSet& tables, const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    CsvReader reader(text_of(contents), wmo_csv);
    std::map<std::uint32_t, std::vector<std::uint32_t>> grouped;
    std::vector<std::string_view> f;
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(f));
        if (!more) break;
        if (f.size() < 6) continue;
        QV_ASSIGN(const std::uint32_t code, parse_code(f[2]));
        QV_ASSIGN(const std::uint32_t member, parse_code(f[5]));
        grouped[code].push_back(member);
    }
    for (auto& [code, members] : grouped) tables.insert_sequence({code, std::move(members)});
    return {};
}

}  // namespace

Result<TableSet> TableSet::from_bufr4_45(const std::string& dir) {
    TableSet tables;
    QV_ASSIGN(const auto b_files, matching_files(dir, table_b_prefix, ".csv"));
    for (const std::string& path : b_files) QV_TRY(load_table_b_file(tables, path));
    QV_ASSIGN(const auto d_files, matching_files(dir, table_d_prefix, ".csv"));
    for (const std::string& path : d_files) QV_TRY(load_table_d_file(tables, path));
    return tables;
}

}  // namespace quorvel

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
// BUFR_ReferenceValue, BUFR_DataWidth_Bits, ... No abbreviation; the type follows the unit.
TableBFields table_b_columns(const std::vector<std::string_view>& f) {
    return {f[2], {}, element_type_for_unit(f[4]), f[3], f[4], f[5], f[6], f[7]};
}

Status load_table_b_file(TableSet& tables, const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    return load_table_b_records(tables, text_of(contents), wmo_csv, table_b_columns);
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

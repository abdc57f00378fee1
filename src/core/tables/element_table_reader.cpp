// element.table: Table B as "|"-separated records, "#" comment lines, no header.
#include "tables/table_files.hpp"

namespace quorvel {

namespace {

constexpr CsvSettings element_table_csv{'|', false, '#'};

// Columns: code | abbreviation | type | name | unit | scale | reference | width | ...
TableBFields element_table_columns(const std::vector<std::string_view>& f) {
    return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
}

}  // namespace

Status load_element_table_text(TableSet& tables, std::string_view text) {
    return load_table_b_records(tables, text, element_table_csv, element_table_columns);
}

Status TableSet::load_eccodes_element_table(const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    return load_element_table_text(*this, text_of(contents));
}

}  // namespace quorvel

// element.table: Table B as "|"-separated records, "#" comment lines, no header.
#include "platform/csv_reader.hpp"
#include "tables/table_files.hpp"
#include "tables/table_set.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

// Columns: code | abbreviation | type | name | unit | scale | reference | width | ...
Result<ElementDefinition> element_from_record(const std::vector<std::string_view>& f) {
    ElementDefinition e;
    QV_ASSIGN(e.code, parse_code(f[0]));
    e.abbreviation = f[1];
    e.element_type = f[2];
    e.name = f[3];
    e.unit = f[4];
    QV_ASSIGN(e.scale, parse_i32(f[5]));
    QV_ASSIGN(e.reference, parse_i64(f[6]));
    QV_ASSIGN(e.width, parse_u16(f[7]));
    return e;
}

}  // namespace

Status load_element_table_text(TableSet& tables, std::string_view text) {
    CsvReader reader(text, CsvSettings{'|', false, '#'});
    std::vector<std::string_view> fields;
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(fields));
        if (!more) return {};
        if (fields.size() < 8) continue;
        QV_ASSIGN(ElementDefinition element, element_from_record(fields));
        tables.insert_element(std::move(element));
    }
}

Status TableSet::load_eccodes_element_table(const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    return load_element_table_text(*this, text_of(contents));
}

}  // namespace quorvel

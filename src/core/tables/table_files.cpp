/*
 * Helpers shared by the table loaders. It reads a file whole, turning a read failure into a parse
 * error, and maps a unit to an element type. It also converts one Table B record's text fields
 * into an ElementDefinition, which load_table_b_records inserts into a TableSet one record at a
 * time.
 */
#include "tables/table_files.hpp"

#include "tables/text_fields.hpp"

namespace quorvel {

Result<FileContents> read_table_file(const std::string& path) {
    FileContents contents = read_whole_file(path);
    if (!contents.ok) return parse_error(contents.failure);
    return contents;
}

std::string_view element_type_for_unit(std::string_view unit) {
    // Matches are exact and case-sensitive; any other unit, including "code table", gives "long".
    if (unit == "Code table") return "code";
    if (unit == "Flag table") return "flags";
    if (unit == "CCITT IA5") return "string";
    return "long";
}

Result<ElementDefinition> element_from_fields(const TableBFields& f) {
    ElementDefinition e;
    QV_ASSIGN(e.code, parse_code(f.code));
    e.abbreviation = f.abbreviation;
    e.element_type = f.element_type;
    e.name = f.name;
    e.unit = f.unit;
    QV_ASSIGN(e.scale, parse_i32(f.scale));
    QV_ASSIGN(e.reference, parse_i64(f.reference));
    QV_ASSIGN(e.width, parse_u16(f.width));
    return e;
}

// Each element is inserted as soon as it parses, so a bad record stops the load with the earlier
// records already in `tables`.
Status load_table_b_records(TableSet& tables, std::string_view text, const CsvSettings& settings,
                            TableBColumns columns) {
    CsvReader reader(text, settings);
    std::vector<std::string_view> record;
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(record));
        if (!more) return {};
        if (record.size() < 8) continue;
        QV_ASSIGN(ElementDefinition element, element_from_fields(columns(record)));
        tables.insert_element(std::move(element));
    }
}

}  // namespace quorvel

// What the table loaders share: reading a table file whole, the element type
// of tables that have no type column, and one Table B record to an element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/bufr_error.hpp"
#include "platform/csv_reader.hpp"
#include "platform/files.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// A table file in memory; an unreadable file is a parse error carrying the system's text.
Result<FileContents> read_table_file(const std::string& path);

inline std::string_view text_of(const FileContents& contents) {
    return {reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()};
}

// The element type the WMO tables imply by a unit ("Code table" -> "code", ...):
// they carry no type column of their own.
std::string_view element_type_for_unit(std::string_view unit);

// The fields of one Table B record, wherever a file format keeps them.
struct TableBFields {
    std::string_view code;
    std::string_view abbreviation;
    std::string_view element_type;
    std::string_view name;
    std::string_view unit;
    std::string_view scale;
    std::string_view reference;
    std::string_view width;
};

// The element of one record. The numeric fields are checked in this order:
// code, scale, reference value, width; the first bad one gives the error
// ("bad descriptor code ...", "bad i32 ...", "bad i64 ...", "bad u16 ...").
Result<ElementDefinition> element_from_fields(const TableBFields& fields);

// Picks the fields out of a record of at least eight columns.
using TableBColumns = TableBFields (*)(const std::vector<std::string_view>& record);

// Inserts the element of every record of `text`; records of fewer than eight
// fields are skipped, and the first bad record stops the load.
Status load_table_b_records(TableSet& tables, std::string_view text, const CsvSettings& settings,
                            TableBColumns columns);

}  // namespace quorvel

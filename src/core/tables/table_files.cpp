#include "tables/table_files.hpp"

namespace quorvel {

Result<FileContents> read_table_file(const std::string& path) {
    FileContents contents = read_whole_file(path);
    if (!contents.ok) return parse_error(contents.failure);
    return contents;
}

std::string element_type_for_unit(std::string_view unit) {
    if (unit == "Code table") return "code";
    if (unit == "Flag table") return "flags";
    if (unit == "CCITT IA5") return "string";
    return "long";
}

}  // namespace quorvel

// What the table loaders share: reading a table file whole, and the element
// type of tables that have no type column.
#pragma once

#include <string>
#include <string_view>

#include "error/bufr_error.hpp"
#include "platform/files.hpp"

namespace quorvel {

// A table file in memory; an unreadable file is a parse error carrying the system's text.
Result<FileContents> read_table_file(const std::string& path);

inline std::string_view text_of(const FileContents& contents) {
    return {reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()};
}

// The element type the WMO tables imply by a unit ("Code table" -> "code", ...):
// they carry no type column of their own.
std::string element_type_for_unit(std::string_view unit);

}  // namespace quorvel

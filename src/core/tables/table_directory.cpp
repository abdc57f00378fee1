// Table directories and definitions roots laid out as ecCodes lays them out:
// bufr/tables/{master table}/wmo/{version} and
// bufr/tables/{master table}/local/{local version}/{centre}/{subcentre}.
#include <string>

#include "limits.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "tables/local_tables.hpp"
#include "tables/table_set.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

// Any error from the element or sequence loader stops the load. The codetables directory is read
// only if it exists.
Status load_table_directory(TableSet& tables, const std::string& dir) {
    QV_TRY(tables.load_eccodes_element_table(join_path(dir, "element.table")));
    QV_TRY(tables.load_eccodes_sequence_def(join_path(dir, "sequence.def")));
    const std::string codetables = join_path(dir, "codetables");
    if (entry_exists(codetables)) QV_TRY(tables.load_eccodes_code_tables(codetables));
    return {};
}

// Gives {root}/bufr/tables/{master table}.
std::string tables_root(const std::string& root, const TableChoice& c) {
    return join_path(join_path(join_path(root, "bufr"), "tables"), std::to_string(c.master_table));
}

}  // namespace

// A version path may be a regular file whose trimmed text names a sibling entry, e.g. wmo/30
// holding "29" resolves to wmo/29. The chain is followed until a directory is reached; a missing
// entry is an error.
Result<std::string> resolve_eccodes_table_dir(const std::string& start) {
    std::string path = start;
    for (int hop = 0;; ++hop) {
        if (is_directory(path)) return path;
        if (!is_regular_file(path))
            return parse_error("ecCodes table directory does not exist: " + utf8_lossy(path));
        // This is tested after the directory check, so up to max_alias_hops links are followed
        // before a directory must appear. A loop hits this limit instead of spinning forever.
        if (hop == max_alias_hops)
            return parse_error("ecCodes table alias chain from " + utf8_lossy(start) + " is longer than " +
                               std::to_string(max_alias_hops) + " links or loops");
        QV_ASSIGN(const std::string text, read_text_file(path));
        const std::string target(trim_white_space(text));
        // The target must be a bare name with no slash or backslash, which keeps each hop inside
        // the same parent directory.
        if (target.empty() || target.find('/') != std::string::npos || target.find('\\') != std::string::npos)
            return parse_error("invalid ecCodes table alias " + utf8_lossy(path) + " -> " + quoted_form(target));
        const auto parent = parent_path(path);
        if (!parent) return parse_error("ecCodes table directory does not exist: " + utf8_lossy(path));
        path = join_path(*parent, target);
    }
}

Result<TableSet> TableSet::from_eccodes_dir(const std::string& dir) {
    TableSet tables;
    QV_TRY(load_table_directory(tables, dir));
    return tables;
}

// Gathers the section 1 fields that select tables into one comparable value.
TableChoice table_choice(const BufrMessage& m) {
    return {m.master_table_number, m.master_tables_version_number, m.originating_centre, m.originating_subcentre,
            m.local_tables_version_number};
}

Result<TableSet> TableSet::from_eccodes_definitions(const std::string& root, const BufrMessage& message) {
    return from_eccodes_definitions(root, table_choice(message));
}

// The WMO directory is required. Local version 0 means no local tables, and a missing local
// directory is not an error: the WMO set alone is returned.
Result<TableSet> TableSet::from_eccodes_definitions(const std::string& root, const TableChoice& m) {
    const std::string base = tables_root(root, m);
    const std::string wmo = join_path(join_path(base, "wmo"), std::to_string(m.master_version));
    QV_ASSIGN(const std::string wmo_dir, resolve_eccodes_table_dir(wmo));
    TableSet tables;
    QV_TRY(load_table_directory(tables, wmo_dir));
    if (m.local_version == 0) return tables;

    // Builds the path base/local/{local version name}/{centre}/{subcentre}.
    const std::string local = join_path(
        join_path(join_path(join_path(base, "local"), local_version_name(m)), std::to_string(m.centre)),
        std::to_string(m.subcentre));
    if (!entry_exists(local)) return tables;
    QV_TRY(load_local_tables(tables, local));
    return tables;
}

}  // namespace quorvel

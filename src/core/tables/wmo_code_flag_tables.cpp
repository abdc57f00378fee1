/*
 * Reads every CSV in a directory whose name starts with the code-flag prefix into a map from
 * element code to that element's table of value meanings. Each file's header row is searched for
 * the needed columns by name. Then each record with a non-empty FXY turns its figure into one
 * value or a range of values, and gives each of them the joined entry names.
 * load_wmo_code_flag_tables hands the tables read this way on to a TableSet.
 */
#include "tables/wmo_code_flag_tables.hpp"

#include <array>
#include <optional>

#include "platform/csv_reader.hpp"
#include "platform/files.hpp"
#include "tables/table_files.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

constexpr std::string_view code_flag_prefix = "BUFRCREX_CodeFlag_en_";
constexpr CsvSettings wmo_csv_with_header_read{',', false, std::nullopt};

// Where the columns this reader needs stand in one file.
struct CodeFlagColumns {
    std::size_t code = 0;
    std::size_t figure = 0;
    std::array<std::size_t, 3> names{};  // EntryName_en, EntryName_sub1_en, EntryName_sub2_en
};

// Returns the first match, so a name repeated in the header resolves to its leftmost column.
std::optional<std::size_t> column_index(const std::vector<std::string_view>& header, std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    return std::nullopt;
}

// Stops at the first wanted name the header lacks, and the parse error names that column and the
// file.
Result<CodeFlagColumns> find_columns(const std::vector<std::string_view>& header, const std::string& path) {
    CodeFlagColumns columns;
    const std::array<std::pair<std::string_view, std::size_t*>, 5> wanted{{
        {"FXY", &columns.code},
        {"CodeFigure", &columns.figure},
        {"EntryName_en", &columns.names[0]},
        {"EntryName_sub1_en", &columns.names[1]},
        {"EntryName_sub2_en", &columns.names[2]},
    }};
    for (const auto& [name, index] : wanted) {
        const auto found = column_index(header, name);
        if (!found) return parse_error(path + ": no column " + std::string(name));
        *index = *found;
    }
    return columns;
}

// Skips empty names so no doubled or edge spaces appear: "Rain", "", "heavy" gives "Rain heavy";
// all three empty gives "".
std::string meaning_of(const std::vector<std::string_view>& f, const CodeFlagColumns& columns) {
    std::string meaning;
    for (const std::size_t i : columns.names) {
        if (f[i].empty()) continue;
        if (!meaning.empty()) meaning += ' ';
        meaning.append(f[i]);
    }
    return meaning;
}

bool all_digits(std::string_view text) {
    // An empty figure is not digits, so neither a blank figure nor a range with a blank side
    // ("-5") yields values.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "a-b" with optional spaces around the dash; nothing for any other figure.
std::optional<std::pair<std::uint64_t, std::uint64_t>> figure_range(std::string_view figure) {
    const std::size_t dash = figure.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view low = trim_white_space(figure.substr(0, dash));
    const std::string_view high = trim_white_space(figure.substr(dash + 1));
    if (!all_digits(low) || !all_digits(high)) return std::nullopt;
    const auto from = parse_code_table_key(low);
    const auto to = parse_code_table_key(high);
    // A reversed range such as "20-10" is refused rather than swapped.
    if (!from.ok() || !to.ok() || from.value() > to.value()) return std::nullopt;
    return std::pair{from.value(), to.value()};
}

// The values a figure gives its meaning to: a code figure or bit number, or each
// value of a range; none for anything else ("All N", notes without a figure).
std::optional<std::pair<std::uint64_t, std::uint64_t>> figure_values(std::string_view figure) {
    if (all_digits(figure)) {
        const auto value = parse_code_table_key(figure);
        if (!value.ok()) return std::nullopt;
        return std::pair{value.value(), value.value()};
    }
    const auto range = figure_range(figure);
    // The limit is on the difference, so "0-4095" (4096 values) is expanded while "0-4096" is
    // dropped.
    if (!range || range->second - range->first >= max_expanded_code_range) return std::nullopt;
    return range;
}

void add_meaning(CodeTable& table, std::pair<std::uint64_t, std::uint64_t> values, const std::string& meaning) {
    // The end test comes after the insert, so a single value (a, a) is written once and a range
    // ending at the largest uint64 cannot wrap and loop forever.
    for (std::uint64_t value = values.first;; ++value) {
        table.insert_or_assign(value, meaning);
        if (value == values.second) break;
    }
}

Status read_code_flag_file(CodeTables& tables, const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    CsvReader reader(text_of(contents), wmo_csv_with_header_read);
    std::vector<std::string_view> f;
    QV_ASSIGN(const bool any, reader.next(f));
    // A file with no header row adds nothing and is not an error.
    if (!any) return {};
    QV_ASSIGN(const CodeFlagColumns columns, find_columns(f, path));
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(f));
        if (!more) return {};
        // Records with a blank FXY are skipped; any other FXY must parse as a code, or the whole
        // read fails.
        if (trim_white_space(f[columns.code]).empty()) continue;
        QV_ASSIGN(const std::uint32_t code, parse_code(f[columns.code]));
        const auto values = figure_values(trim_white_space(f[columns.figure]));
        // The element's table is created only when the figure gives values, so a figure such as
        // "All 7" adds nothing.
        if (values) add_meaning(tables[code], *values, meaning_of(f, columns));
    }
}

}  // namespace

Result<CodeTables> read_wmo_code_flag_tables(const std::string& dir) {
    CodeTables tables;
    QV_ASSIGN(const auto paths, matching_files(dir, code_flag_prefix, ".csv"));
    // The first file that fails ends the read; the tables gathered so far are not returned.
    for (const std::string& path : paths) QV_TRY(read_code_flag_file(tables, path));
    return tables;
}

Status load_wmo_code_flag_tables(TableSet& tables, const std::string& dir) {
    QV_ASSIGN(CodeTables read, read_wmo_code_flag_tables(dir));
    for (auto& [code, table] : read) tables.insert_code_table(code, std::move(table));
    return {};
}

}  // namespace quorvel

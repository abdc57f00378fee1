// codetables/: one file per element, named by its code; each line gives a raw
// value, the value again, and the meaning.
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "tables/table_set.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

// Splits at runs of Unicode white space (the line is already trimmed).
std::vector<std::string_view> white_space_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    while (!line.empty()) {
        const std::string_view rest = trim_white_space(line);
        if (rest.empty()) break;
        line = rest;
        // Find the end of the token: the first white-space character.
        std::size_t end = 0;
        while (end < line.size()) {
            std::size_t next = end;
            const auto b = static_cast<unsigned char>(line[end]);
            next += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (next > line.size()) next = line.size();
            if (trim_white_space(line.substr(end, next - end)).empty()) break;
            end = next;
        }
        tokens.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return tokens;
}

}  // namespace

Result<CodeTable> parse_code_table_text(std::string_view text) {
    CodeTable table;
    while (const auto line = next_content_line(text)) {
        const auto tokens = white_space_tokens(*line);
        if (tokens.size() < 3) continue;
        std::string meaning(tokens[2]);
        for (std::size_t i = 3; i < tokens.size(); ++i) {
            meaning += ' ';
            meaning.append(tokens[i]);
        }
        QV_ASSIGN(const std::uint64_t raw, parse_code_table_key(tokens[0]));
        table.insert_or_assign(raw, std::move(meaning));
    }
    return table;
}

Status TableSet::load_eccodes_code_tables(const std::string& dir) {
    QV_ASSIGN(const auto paths, matching_files(dir, "", ".table"));
    for (const std::string& path : paths) {
        const auto stem = file_stem(path);
        if (!stem || !is_valid_utf8(*stem)) continue;
        QV_ASSIGN(const std::uint32_t code, parse_code(*stem));
        QV_ASSIGN(const std::string text, read_text_file(path));
        QV_ASSIGN(CodeTable table, parse_code_table_text(text));
        insert_code_table(code, std::move(table));
    }
    return {};
}

}  // namespace quorvel

// sequence.def: Table D entries of the shape "key" = [ member, member, ... ],
// possibly spread over several lines.
#include "platform/files.hpp"
#include "tables/table_set.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// One joined entry: key = [members]. Entries without "=" are dropped.
Status add_entry(TableSet& tables, std::string_view entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return {};
    SequenceDefinition sequence;
    QV_ASSIGN(sequence.code, parse_code(strip_quotes(trim_white_space(entry.substr(0, equals)))));
    const std::string_view rest = entry.substr(equals + 1);
    const std::size_t open = rest.find('[');
    const std::size_t close = rest.find(']');
    // A "]" before the "[" leaves no member list: refused like a missing bracket.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return parse_error(std::string(entry));
    std::string_view list = rest.substr(open + 1, close - open - 1);
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view piece = trim_white_space(list.substr(0, comma));
        if (!piece.empty()) {
            QV_ASSIGN(const std::uint32_t member, parse_code(piece));
            sequence.members.push_back(member);
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    tables.insert_sequence(std::move(sequence));
    return {};
}

}  // namespace

Status load_sequence_def_text(TableSet& tables, std::string_view text) {
    std::string pending;
    while (const auto line = next_content_line(text)) {
        if (!pending.empty()) pending += ' ';
        pending.append(*line);
        if (pending.find(']') == std::string::npos) continue;
        const std::string entry = std::move(pending);
        pending.clear();
        QV_TRY(add_entry(tables, entry));
    }
    return {};  // an entry still pending at the end never got its "]": dropped
}

Status TableSet::load_eccodes_sequence_def(const std::string& path) {
    QV_ASSIGN(const std::string text, read_text_file(path));
    return load_sequence_def_text(*this, text);
}

}  // namespace quorvel

#include "platform/csv_reader.hpp"

#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel {

// Delimiters, quotes and line ends are ASCII, so when the whole text is valid
// UTF-8 every field is; fields are then checked one by one only for text that
// is not, to report the first bad field.
CsvReader::CsvReader(std::string_view text, CsvSettings settings)
    : text_(text), settings_(settings), all_valid_utf8_(is_valid_utf8(text)) {}

void CsvReader::skip_to_line_feed() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    if (at_ < text_.size()) {
        ++at_;
        ++line_;
    }
}

// Splits one record into record_ and field_ends_, after skipping empty lines
// and comments. Quoted fields keep delimiters and line ends literally. Runs of
// ordinary bytes are found first and copied whole.
bool CsvReader::read_record() {
    for (;;) {
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '\n') { ++at_; ++line_; continue; }
        if (c == '\r') { ++at_; continue; }
        if (settings_.comment && c == *settings_.comment) { skip_to_line_feed(); continue; }
        break;
    }
    record_position_ = {records_read_, line_, at_};
    record_.clear();
    field_ends_.clear();

    const std::size_t n = text_.size();
    bool at_field_start = true;
    while (at_ < n) {
        const char c = text_[at_];
        if (c == settings_.delimiter) {
            field_ends_.push_back(record_.size());
            at_field_start = true;
            ++at_;
            continue;
        }
        if (c == '\n' || c == '\r') break;  // the terminator is consumed with the next record's skip
        if (at_field_start && c == '"') {
            read_quoted();
            at_field_start = false;
            continue;
        }
        // Unquoted text (also text after a closing quote): quotes in it are literal.
        const std::size_t end = find_field_end(at_);
        record_.append(text_.data() + at_, end - at_);
        at_ = end;
        at_field_start = false;
    }
    field_ends_.push_back(record_.size());
    ++records_read_;
    return true;
}

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// Non-zero when some octet of `word` equals the octet repeated in `pattern`.
std::uint64_t has_octet(std::uint64_t word, std::uint64_t pattern) {
    const std::uint64_t x = word ^ pattern;
    return (x - ones) & ~x & highs;
}

}  // namespace

// The first delimiter, CR or LF at or after `from`, eight octets at a time.
std::size_t CsvReader::find_field_end(std::size_t from) const {
    const std::uint64_t delimiter = ones * static_cast<unsigned char>(settings_.delimiter);
    const std::size_t n = text_.size();
    std::size_t i = from;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text_.data() + i, 8);
        if (has_octet(word, delimiter) | has_octet(word, ones * '\n') | has_octet(word, ones * '\r')) break;
    }
    while (i < n && text_[i] != settings_.delimiter && text_[i] != '\n' && text_[i] != '\r') ++i;
    return i;
}

// From an opening quote to just after its closing quote; a doubled quote stands for one.
void CsvReader::read_quoted() {
    ++at_;
    for (;;) {
        const std::size_t quote = text_.find('"', at_);
        const std::size_t end = quote == std::string_view::npos ? text_.size() : quote;
        const std::string_view run = text_.substr(at_, end - at_);
        for (const char c : run) line_ += c == '\n';
        record_.append(run);
        at_ = end;
        if (quote == std::string_view::npos) return;  // unterminated at the end of the text
        ++at_;
        if (at_ < text_.size() && text_[at_] == '"') {
            record_ += '"';
            ++at_;
            continue;
        }
        return;
    }
}

Status CsvReader::check_record() {
    const CsvPosition& p = record_position_;
    if (!expected_fields_) expected_fields_ = field_ends_.size();
    if (field_ends_.size() != *expected_fields_) {
        return parse_error("CSV error: record " + std::to_string(p.record) + " (line: " + std::to_string(p.line) +
                           ", byte: " + std::to_string(p.byte) + "): found record with " +
                           std::to_string(field_ends_.size()) + " fields, but the previous record has " +
                           std::to_string(*expected_fields_) + " fields");
    }
    if (all_valid_utf8_) return {};
    std::size_t begin = 0;
    for (std::size_t field = 0; field < field_ends_.size(); ++field) {
        const std::string_view text(record_.data() + begin, field_ends_[field] - begin);
        std::size_t valid_up_to = 0;
        if (!is_valid_utf8(text, &valid_up_to)) {
            const std::string f = std::to_string(field);
            return parse_error("CSV parse error: record " + std::to_string(p.record) + " (line " +
                               std::to_string(p.line) + ", field: " + f + ", byte: " + std::to_string(p.byte) +
                               "): invalid utf-8: invalid UTF-8 in field " + f + " near byte index " +
                               std::to_string(valid_up_to));
        }
        begin = field_ends_[field];
    }
    return {};
}

Result<bool> CsvReader::next(std::vector<std::string_view>& fields) {
    for (;;) {
        const bool is_header = settings_.has_header && records_read_ == 0;
        if (!read_record()) return false;
        QV_TRY(check_record());
        if (is_header) continue;
        fields.clear();
        std::size_t begin = 0;
        for (const std::size_t end : field_ends_) {
            fields.emplace_back(record_.data() + begin, end - begin);
            begin = end;
        }
        return true;
    }
}

}  // namespace quorvel

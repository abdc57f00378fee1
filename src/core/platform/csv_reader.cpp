#include "platform/csv_reader.hpp"

#include "platform/utf8.hpp"

namespace quorvel {

CsvReader::CsvReader(std::string_view text, CsvSettings settings) : text_(text), settings_(settings) {}

void CsvReader::skip_to_line_feed() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    if (at_ < text_.size()) {
        ++at_;
        ++line_;
    }
}

// Splits one record into record_ and field_ends_, after skipping empty lines
// and comments. Quoted fields keep delimiters and line ends literally.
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

    enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
    State state = State::FieldStart;
    while (at_ < text_.size()) {
        const char c = text_[at_];
        if (state == State::Quoted) {
            ++at_;
            if (c == '"') state = State::QuoteInQuoted;
            else {
                if (c == '\n') ++line_;
                record_ += c;
            }
            continue;
        }
        if (state == State::QuoteInQuoted && c == '"') {  // a doubled quote stands for one
            record_ += '"';
            state = State::Quoted;
            ++at_;
            continue;
        }
        if (c == settings_.delimiter) {
            field_ends_.push_back(record_.size());
            state = State::FieldStart;
            ++at_;
            continue;
        }
        if (c == '\n' || c == '\r') break;  // the terminator is consumed with the next record's skip
        if (state == State::FieldStart && c == '"') {
            state = State::Quoted;
            ++at_;
            continue;
        }
        // Text after a closing quote, and quotes inside an unquoted field, are literal.
        record_ += c;
        state = State::Unquoted;
        ++at_;
    }
    field_ends_.push_back(record_.size());
    ++records_read_;
    return true;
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

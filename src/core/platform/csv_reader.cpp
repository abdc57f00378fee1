#include "platform/csv_reader.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if !defined(__SSE2__)
namespace {

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// Non-zero when some octet of `word` equals the octet repeated in `pattern`.
std::uint64_t has_octet(std::uint64_t word, std::uint64_t pattern) {
    const std::uint64_t x = word ^ pattern;
    return (x - ones) & ~x & highs;
}

}  // namespace
#endif

// The first delimiter, CR or LF at or after `from`: sixteen octets at a time
// where SSE2 is there, eight at a time otherwise.
inline std::size_t CsvReader::find_field_end(std::size_t from) const {
    const char* text = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i delimiter = _mm_set1_epi8(settings_.delimiter);
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, delimiter),
                                          _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#else
    const std::uint64_t delimiters = ones * static_cast<unsigned char>(settings_.delimiter);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        if (has_octet(word, delimiters) | has_octet(word, ones * '\n') | has_octet(word, ones * '\r')) break;
    }
#endif
    while (i < n && text[i] != settings_.delimiter && text[i] != '\n' && text[i] != '\r') ++i;
    return i;
}

bool CsvReader::at_field_end(std::size_t i) const {
    return i >= text_.size() || text_[i] == settings_.delimiter || text_[i] == '\n' || text_[i] == '\r';
}

// Splits one record into fields, after skipping empty lines and comments.
// A field is a view into the text, except a quoted field holding doubled
// quotes or followed by more text, which is put together in record_.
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
    fields_.clear();
    for (;;) {
        // Unquoted fields, the common case, are handled here; quoted ones out of line.
        if (at_ < text_.size() && text_[at_] == '"') {
            read_quoted_field();
        } else {
            const std::size_t end = find_field_end(at_);
            fields_.push_back({false, at_, end});
            at_ = end;
        }
        if (at_ < text_.size() && text_[at_] == settings_.delimiter) {
            ++at_;
            continue;
        }
        break;  // a line end (consumed with the next record's skip) or the end of the text
    }
    ++records_read_;
    return true;
}

void CsvReader::read_quoted_field() {
    // Quoted: runs up to the quote that is not doubled; delimiters and line ends inside are text.
    const std::size_t inner = at_ + 1;
    const std::size_t owned_begin = record_.size();
    bool owned = false;
    std::size_t from = inner;
    for (;;) {
        const std::size_t quote = text_.find('"', from);
        const std::size_t end = quote == std::string_view::npos ? text_.size() : quote;
        line_ += static_cast<std::uint64_t>(std::count(text_.data() + from, text_.data() + end, '\n'));
        const bool doubled = quote != std::string_view::npos && quote + 1 < text_.size() && text_[quote + 1] == '"';
        if (doubled || owned) {
            owned = true;
            record_.append(text_.data() + from, end - from);
            if (doubled) record_ += '"';
        }
        if (doubled) {
            from = quote + 2;
            continue;
        }
        at_ = quote == std::string_view::npos ? text_.size() : quote + 1;
        if (!owned && at_field_end(at_)) {
            fields_.push_back({false, inner, end});
            return;
        }
        if (!owned) record_.append(text_.data() + inner, end - inner);
        break;
    }
    // Text after the closing quote belongs to the field, quotes included.
    const std::size_t tail = find_field_end(at_);
    record_.append(text_.data() + at_, tail - at_);
    at_ = tail;
    fields_.push_back({true, owned_begin, record_.size()});
}

Status CsvReader::check_record() {
    const CsvPosition& p = record_position_;
    if (!expected_fields_) expected_fields_ = fields_.size();
    if (fields_.size() != *expected_fields_) {
        return parse_error("CSV error: record " + std::to_string(p.record) + " (line: " + std::to_string(p.line) +
                           ", byte: " + std::to_string(p.byte) + "): found record with " +
                           std::to_string(fields_.size()) + " fields, but the previous record has " +
                           std::to_string(*expected_fields_) + " fields");
    }
    if (all_valid_utf8_) return {};
    for (std::size_t field = 0; field < fields_.size(); ++field) {
        const std::string_view text = field_text(fields_[field]);
        std::size_t valid_up_to = 0;
        if (!is_valid_utf8(text, &valid_up_to)) {
            const std::string f = std::to_string(field);
            return parse_error("CSV parse error: record " + std::to_string(p.record) + " (line " +
                               std::to_string(p.line) + ", field: " + f + ", byte: " + std::to_string(p.byte) +
                               "): invalid utf-8: invalid UTF-8 in field " + f + " near byte index " +
                               std::to_string(valid_up_to));
        }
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
        for (const FieldSpan& span : fields_) fields.push_back(field_text(span));
        return true;
    }
}

}  // namespace quorvel

/*
 * Text helpers for table files. Just enough UTF-8 decoding is done to trim Unicode white space and
 * to build the escaped, quoted form of a text for error messages. All numeric parsers share
 * parse_decimal, which returns the first failure as one of four fixed reason strings. parse_field
 * and parse_code wrap that reason into a parse error that quotes the original text.
 */
#include "tables/text_fields.hpp"

#include <limits>

#include "platform/lines.hpp"
#include "platform/utf8.hpp"
#include "tables/unicode_properties.hpp"

namespace quorvel {

namespace {

// These reasons follow the quoted field in error messages, e.g. bad u16 "7x": invalid digit found
// in string.
constexpr const char* empty_reason = "cannot parse integer from empty string";
constexpr const char* invalid_digit_reason = "invalid digit found in string";
constexpr const char* too_large_reason = "number too large to fit in target type";
constexpr const char* too_small_reason = "number too small to fit in target type";

// Decodes one UTF-8 character at `i` (the text is known to be valid UTF-8
// where this is used); advances i.
char32_t next_char(std::string_view text, std::size_t& i) {
    // The lead byte's high bits choose 1 to 3 continuation bytes, and the mask keeps its payload
    // bits. For example, 0xC3 0xA9 gives extra 1, 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 = 0xE9.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    char32_t c = b0 & (0x3F >> extra);
    ++i;
    while (extra-- > 0 && i < text.size()) c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return c;
}

// The start of the last character before `end`.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx). It needs end > 0.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Decimal parsing shared by every field parser. Digits are tested before the
// range, and the first offending character decides.
template <class T>
const char* parse_decimal(std::string_view text, bool minus_allowed, T& out) {
    if (text.empty()) return empty_reason;
    bool negative = false;
    std::size_t i = 0;
    // A '-' where none is allowed is not consumed, so it fails in the digit loop as an invalid
    // digit. A lone "+" or "-" is also an invalid digit.
    if (text[0] == '+' || (minus_allowed && text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return invalid_digit_reason;
    }
    // Accumulate toward the sign so that the minimum of a signed type fits.
    T value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return invalid_digit_reason;
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            // For int32, value -214748364 takes digit 8 because (min + 8) / 10 = -214748364. With
            // digit 9 it fails, because the bound becomes -214748363 (division truncates toward
            // zero).
            if (value < (std::numeric_limits<T>::min() + digit) / 10) return too_small_reason;
            value = static_cast<T>(value * 10 - digit);
        } else {
            // For uint16, value 6553 takes digit 5 to reach 65535, but digit 6 fails because
            // (65535 - 6) / 10 = 6552. In "70000x" the range fails at the fifth character, before
            // the 'x' is seen.
            if (value > (std::numeric_limits<T>::max() - digit) / 10) return too_large_reason;
            value = static_cast<T>(value * 10 + digit);
        }
    }
    out = value;
    return nullptr;
}

template <class T>
Result<T> parse_field(std::string_view text, std::string_view what, bool minus_allowed) {
    T value{};
    if (const char* reason = parse_decimal(text, minus_allowed, value))
        return parse_error(std::string(what) + " " + quoted_form(text) + ": " + reason);
    return value;
}

void append_escaped_code_point(std::string& out, char32_t c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u{";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    out += hex;
    out += '}';
}

}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Trims from the front one character at a time, then from the back. end never drops below begin,
// so all-white text gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_char(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_char_start(text, end);
        std::size_t probe = start;
        if (!is_white_space(next_char(text, probe))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Consumes lines from `text` up to and including the returned one. A comment is a line whose
// trimmed form starts with '#'.
std::optional<std::string_view> next_content_line(std::string_view& text) {
    while (!text.empty()) {
        const std::string_view line = trim_white_space(take_line(text));
        if (!line.empty() && line.front() != '#') return line;
    }
    return std::nullopt;
}

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_char(text, i);
        switch (c) {
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
        }
        if (is_grapheme_extend(c) || !is_printable(c))
            append_escaped_code_point(out, c);
        else
            out.append(text.substr(start, i - start));
    }
    out += '"';
    return out;
}

Result<std::uint32_t> parse_code(std::string_view text) {
    // Most codes are written as six plain digits: no trimming to do, no overflow possible.
    if (!text.empty() && text.size() <= 9) {
        std::uint32_t value = 0;
        bool digits = true;
        for (const char c : text) {
            digits = digits && c >= '0' && c <= '9';
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (digits) return value;
    }
    // The slow path handles text the fast path rejected. For example, ` "001001" ` is trimmed,
    // loses its quotes and parses to 1001. Ten or more digits are range-checked here.
    std::string_view core = trim_white_space(text);
    while (!core.empty() && core.front() == '"') core.remove_prefix(1);
    while (!core.empty() && core.back() == '"') core.remove_suffix(1);
    std::uint32_t value = 0;
    if (const char* reason = parse_decimal(core, false, value))
        return parse_error("bad descriptor code " + quoted_form(text) + ": " + reason);
    return value;
}

// The signed fields accept a leading '+' or '-'; the u16 field accepts only '+'.
Result<std::int32_t> parse_i32(std::string_view text) { return parse_field<std::int32_t>(text, "bad i32", true); }
Result<std::int64_t> parse_i64(std::string_view text) { return parse_field<std::int64_t>(text, "bad i64", true); }
Result<std::uint16_t> parse_u16(std::string_view text) { return parse_field<std::uint16_t>(text, "bad u16", false); }

// Code table keys are unsigned, so "-1" is an invalid digit.
Result<std::uint64_t> parse_code_table_key(std::string_view text) {
    return parse_field<std::uint64_t>(text, "bad code table key", false);
}

}  // namespace quorvel

/*
 * Checks UTF-8 in one pass over the text, stepping over eight ASCII octets at a time and otherwise
 * checking one encoded character against the length and second-octet bounds set by its lead octet.
 * utf8_lossy calls the validator again and again: it copies each valid prefix, adds one U+FFFD,
 * and resumes after the bad lead octet and any continuation octets that follow it.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel {

bool is_valid_utf8(std::string_view text, std::size_t* valid_up_to) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        // Eight ASCII octets at a time, the common case of table text.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            // A word with no high bit set holds eight ASCII octets; otherwise the loop falls
            // through and checks only the single octet at i.
            if ((word & 0x8080808080808080ull) == 0) { i += 8; continue; }
        }
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) { ++i; continue; }
        std::size_t length = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second octet
        // Lead octets 0x80 to 0xC1 and 0xF5 to 0xFF leave length at 0 and fail; the narrowed
        // second-octet bounds for E0 and F0 reject overlong forms, and those for F4 reject code
        // points past U+10FFFF.
        if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
        else if (b0 == 0xE0) { length = 3; lo = 0xA0; }
        else if (b0 >= 0xE1 && b0 <= 0xEC) length = 3;
        else if (b0 == 0xED) { length = 3; hi = 0x9F; }  // no surrogates
        else if (b0 >= 0xEE && b0 <= 0xEF) length = 3;
        else if (b0 == 0xF0) { length = 4; lo = 0x90; }
        else if (b0 >= 0xF1 && b0 <= 0xF3) length = 4;
        else if (b0 == 0xF4) { length = 4; hi = 0x8F; }
        bool ok = length != 0 && i + length <= n;
        if (ok) ok = byte(i + 1) >= lo && byte(i + 1) <= hi;
        for (std::size_t k = 2; ok && k < length; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
        if (!ok) {
            // The failing character starts at i, so every octet before it is valid.
            if (valid_up_to != nullptr) *valid_up_to = i;
            return false;
        }
        i += length;
    }
    if (valid_up_to != nullptr) *valid_up_to = n;
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t valid = 0;
        if (is_valid_utf8(text, &valid)) {
            out.append(text);
            break;
        }
        out.append(text.substr(0, valid));
        out.append("\xEF\xBF\xBD");
        // Skip the offending lead octet and any continuation octets after it.
        std::size_t skip = valid + 1;
        while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
        // skip is always at least valid + 1, so each pass makes progress; for "a\xC3(" valid is 1
        // and skip stops at 2 because '(' is no continuation octet, giving "a", U+FFFD, "(".
        text.remove_prefix(skip);
    }
    return out;
}

}  // namespace quorvel

/*
 * Formats a double as the shortest decimal that reads back unchanged: std::to_chars in scientific
 * form supplies the digits and exponent, and the code places the point itself, positionally from
 * 1e-4 up to 1e16 and in exponent form otherwise.
 */
#include "data/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvel {

std::string shortest_double_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const char* sign = std::signbit(value) ? "-" : "";
    // Zero keeps its sign, so -0.0 gives "-0.0".
    if (value == 0) return std::string(sign) + "0.0";

    // Shortest round-trip digits and their decimal exponent, from the scientific form d.ddde±x.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    // For 125.0, to_chars gives "1.25e+02": digits become "125" and atoi reads the exponent 2.
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const int exponent = std::atoi(scientific.c_str() + e + 1);

    std::string text = sign;
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        // For 0.0015 (digits "15", exponent -3) two zeros follow "0.", giving "0.0015".
        if (exponent < 0) {
            text += "0.";
            text.append(static_cast<std::size_t>(-exponent - 1), '0');
            text += digits;
            return text;
        }
        const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
        // For 250.0 (digits "25", exponent 2) one zero pads the integer part, giving "250.0".
        if (digits.size() <= integer_digits) {
            text += digits;
            text.append(integer_digits - digits.size(), '0');
            text += ".0";
            return text;
        }
        text.append(digits, 0, integer_digits);
        text += '.';
        text.append(digits, integer_digits);
        return text;
    }
    // 1e16 gives "1e16" and 1.5e-5 gives "1.5e-5", since std::to_string writes the exponent
    // without a plus sign or leading zeros.
    text += digits[0];
    if (digits.size() > 1) {
        text += '.';
        text.append(digits, 1);
    }
    text += 'e';
    text += std::to_string(exponent);
    return text;
}

}  // namespace quorvel

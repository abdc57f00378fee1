// Text forms used by the repr of a decoded value.
#pragma once

#include <string>

namespace quorvel {

// The shortest decimal that reads back as the same double, with a decimal point
// and at least one fractional digit when 1e-4 <= |v| < 1e16 or v is zero, and in
// exponent form otherwise (1e16, 1.5e-5); NaN, inf, -inf.
std::string shortest_double_text(double value);

}  // namespace quorvel

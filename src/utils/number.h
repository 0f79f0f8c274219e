// Text to 64-bit float conversion with one fixed syntax, independent of the
// process locale.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Accepts, from the first to the last character:
//  - decimal: optional sign, digits with at most one point (at least one
//    digit), optional exponent e/E with optional sign and digits;
//  - hexadecimal: optional sign, 0x/0X, hex digits with at most one point, and
//    a mandatory binary exponent p/P with optional sign and decimal digits;
//  - inf / infinity with optional sign, nan without sign, in any case.
// An underscore may stand only between two digits or between 0x and a digit.
// The result is the nearest double (ties to even). A finite value beyond the
// largest double is refused as out of range; one too small becomes a subnormal
// or zero. The failure text names the refused text:
//   parsing "12 entries": invalid syntax
//   parsing "1e400": value out of range
Result<double> ParseFloat(std::string_view text);

}  // namespace utils

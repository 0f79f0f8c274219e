/*
 * Reads an option's text as a signed 64-bit integer in three steps: a strict grammar check, a
 * conversion through floating point, and a cut toward zero with a range check before the cast.
 */
#include "cli/convert.h"

#include <cmath>
#include <string>

#include "utils/number.h"
#include "utils/text.h"

namespace cli {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) ++expDigits;
    // "1e" and "1e+" are refused: once an exponent letter appears, at least one digit must follow.
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

utils::Result<std::int64_t> ParseInteger(std::string_view text) {
  if (!isDecimal(text)) return utils::Error("parsing " + utils::Quote(text) + ": invalid syntax");
  auto value = utils::ParseFloat(text);
  if (!value.ok()) return value.error();
  // 2^63 is exact as a double; everything at or beyond it (either sign,
  // except -2^63 itself) has no signed 64-bit counterpart.
  constexpr double kTwo63 = 9223372036854775808.0;
  double v = std::trunc(*value);
  // The comparison has to precede the cast, which is undefined for a double that does not fit.
  if (v >= kTwo63 || v < -kTwo63) return utils::Error("parsing " + utils::Quote(text) + ": value out of range");
  return static_cast<std::int64_t>(v);
}

}  // namespace cli

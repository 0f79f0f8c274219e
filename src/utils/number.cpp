#include "utils/number.h"

#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/text.h"

namespace utils {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  char l = ToLowerAscii(c);
  return isDigit(c) || (l >= 'a' && l <= 'f');
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// Underscores must each sit between two digits, where the 0x prefix counts as
// a digit on the left. Exponent digits are digits too.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && ToLowerAscii(s[1]) == 'x') {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the whole text against the number syntax (special names excluded).
bool wellFormed(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (n - i >= 2 && s[i] == '0' && ToLowerAscii(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false;
  bool sawUnderscore = false;
  size_t digits = 0;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '_') {
      sawUnderscore = true;
    } else if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
    } else if (hex ? isHexDigit(c) : isDigit(c)) {
      ++digits;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < n && ToLowerAscii(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    for (; i < n; ++i) {
      if (s[i] == '_') {
        sawUnderscore = true;
      } else if (isDigit(s[i])) {
        ++expDigits;
      } else {
        break;
      }
    }
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != n) return false;
  return !sawUnderscore || underscoresOK(s);
}

locale_t cLocale() {
  // Conversion must not depend on whatever locale the process runs with.
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Result<double> ParseFloat(std::string_view text) {
  auto invalid = [&] { return Error(fmt::format("parsing {}: invalid syntax", Quote(text))); };

  std::string_view magnitude = text;
  bool negative = false;
  if (!magnitude.empty() && (magnitude[0] == '+' || magnitude[0] == '-')) {
    negative = magnitude[0] == '-';
    magnitude.remove_prefix(1);
  }
  if (equalFold(magnitude, "inf") || equalFold(magnitude, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFold(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  if (!wellFormed(text)) return invalid();

  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  double value = ::strtod_l(digits.c_str(), &end, cLocale());
  int err = errno;
  if (end != digits.c_str() + digits.size()) return invalid();  // cannot happen after the syntax check
  if (err == ERANGE && std::isinf(value)) {
    return Error(fmt::format("parsing {}: value out of range", Quote(text)), ERANGE);
  }
  // ERANGE with a finite result is underflow: the subnormal or zero is the answer.
  return value;
}

}  // namespace utils

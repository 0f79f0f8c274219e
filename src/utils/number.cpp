#include "utils/number.h"

#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace utils {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isHexDigit(char c) {
  char l = lower(c);
  return isDigit(c) || (l >= 'a' && l <= 'f');
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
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
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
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
  if (n - i >= 2 && s[i] == '0' && lower(s[i + 1]) == 'x') {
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
  if (i < n && lower(s[i]) == (hex ? 'p' : 'e')) {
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

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c >= 0x7f) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t len = utf8Length(text, i); len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    appendEscaped(out, c);
    ++i;
  }
  out.push_back('"');
  return out;
}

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

/*
 * Decides what type a YAML scalar has and converts its text to that value. ResolveScalar picks the
 * route: an explicit tag demands that the text has the tag's form, a quoted or block scalar
 * without a tag is text, and a plain one is tried against null, boolean, integer, float and
 * timestamp in turn before it falls back to text. The parsers return nothing for text that does
 * not have their form, which lets the next one try. Failures are expressed in the returned
 * Scalar's kind, not as errors.
 */
#include "config/yaml_scalar.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace config::yaml {
namespace {

using std::string_view;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNull(string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these exact spellings count, so "tRUE" stays text. Words such as yes, no, on and off are
// booleans when written plain; a string slot still receives the text itself.
std::optional<bool> parseBool(string_view s) {
  for (string_view t : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (string_view f : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so the caller's test against the base refuses the character.
  return 99;
}

// An integer by form. fits is false when the value lies outside the signed 64-bit range, which
// differs from text that is no integer at all.
struct Integer {
  bool fits = false;
  std::int64_t value = 0;
};

// [-+]? then 0b…, 0x…, 0o…, 0… (octal), or a decimal without leading zero;
// underscores may follow any digit.
std::optional<Integer> parseInt(string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // After the sign a digit must follow, so "-", "+" and "_1" are not integers.
  if (s.empty() || !isDigit(s.front())) return std::nullopt;
  int base = 10;
  bool anyDigit = false;
  // The prefixes are lower case only; "0X1F" falls into the octal branch, fails at the X and ends
  // up as text. By contrast 0x1F is 31, 0b101 is 5 and 010 is 8, while 08 is refused here and
  // later read as the float 8.
  if (s == "0") {
    return Integer{true, 0};
  } else if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.front() == '0') {
    // The leading zero of an octal number is a digit itself: "0_" is zero.
    base = 8;
    anyDigit = true;
    s.remove_prefix(1);
  }
  // Magnitude up to 2^64-1; anything larger is still an integer, only not one
  // that fits.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // The loop goes on after an overflow, because a bad character further on must still make the
  // whole text a non-integer.
  for (char c : s) {
    if (c == '_') {
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    anyDigit = true;
    // Tests before multiplying, so the product cannot wrap. In base 10 with magnitude
    // 1844674407370955161, a next digit of 5 gives exactly 2^64-1 and passes, while a 6 overflows.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                        static_cast<std::uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  // Refuses a bare prefix such as "0x".
  if (!anyDigit) return std::nullopt;
  // The negative range reaches one further than the positive: -9223372036854775808 fits and
  // 9223372036854775808 does not. That lowest value is set directly, because its magnitude has no
  // positive int64 to negate.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  Integer out;
  if (overflow) return out;
  if (negative && magnitude <= kLimit) {
    out.fits = true;
    out.value = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else if (!negative && magnitude < kLimit) {
    out.fits = true;
    out.value = static_cast<std::int64_t>(magnitude);
  }
  return out;
}

double toDouble(const std::string& digits) {
  // The text is limited to [-+0-9.eE] here, so only the decimal point could
  // depend on the locale; a fixed C locale keeps it '.'.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // If the locale cannot be created, conversion falls back to the process locale.
  if (cLocale == static_cast<locale_t>(nullptr)) return std::strtod(digits.c_str(), nullptr);
  return strtod_l(digits.c_str(), nullptr, cLocale);
}

// [-+]? (.digits | digit[digit_]* (.[digit_]*)?) ([eE][-+]?digits)?, and the
// infinities and not-a-number.
std::optional<double> parseFloat(string_view s) {
  for (string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return std::numeric_limits<double>::infinity();
  }
  for (string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return -std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  // Collects the text without its underscores, because strtod would stop at the first one:
  // "1_000.5" is converted as "1000.5".
  std::string digits;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) digits.push_back(s[i++]);
  bool mantissa = false;
  if (i < s.size() && s[i] == '.') {
    digits.push_back(s[i++]);
    while (i < s.size() && isDigit(s[i])) {
      digits.push_back(s[i++]);
      mantissa = true;
    }
  } else {
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    mantissa = true;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) {
      if (s[i] != '_') digits.push_back(s[i]);
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      digits.push_back(s[i++]);
      while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) {
        if (s[i] != '_') digits.push_back(s[i]);
        ++i;
      }
    }
  }
  // A lone "." or "-." has no digit and is not a number. "1." passes, since its digit stands
  // before the point.
  if (!mantissa) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    digits.push_back(s[i++]);
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) digits.push_back(s[i++]);
    bool exponent = false;
    while (i < s.size() && isDigit(s[i])) {
      digits.push_back(s[i++]);
      exponent = true;
    }
    if (!exponent) return std::nullopt;
  }
  // Anything left over means the text only starts like a number, as "10s" or "2024-01-05" do.
  if (i != s.size()) return std::nullopt;
  return toDouble(digits);
}

// Reads up to max digits as a number; at least min.
std::optional<int> digitsAt(string_view s, std::size_t& i, std::size_t min, std::size_t max) {
  // Advances i even when it finds too few digits, so callers must give up on failure and not try
  // another form from the same position. With at most four digits requested, value cannot
  // overflow.
  int value = 0;
  std::size_t n = 0;
  while (i < s.size() && n < max && isDigit(s[i])) {
    value = value * 10 + (s[i++] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  return value;
}

// Moves past the character only on a match, which lets callers use it for optional parts as well.
bool expect(string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// YYYY-MM-DD, or YYYY-M-D followed by T, t or blanks and h:mm:ss[.frac]
// with an optional zone (Z or ±h[:mm]), with plausible field ranges.
bool isTimestamp(string_view s) {
  std::size_t i = 0;
  auto year = digitsAt(s, i, 4, 4);
  if (!year || !expect(s, i, '-')) return false;
  auto month = digitsAt(s, i, 1, 2);
  if (!month || !expect(s, i, '-')) return false;
  auto day = digitsAt(s, i, 1, 2);
  // The day is compared with 31 whatever the month.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return false;
  // A bare date ends here; the return also guarantees that s[i] below is within the text.
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  auto hour = digitsAt(s, i, 1, 2);
  if (!hour || !expect(s, i, ':')) return false;
  auto minute = digitsAt(s, i, 2, 2);
  if (!minute || !expect(s, i, ':')) return false;
  auto second = digitsAt(s, i, 2, 2);
  // Second 60 is admitted for leap seconds.
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return false;
  if (expect(s, i, '.')) {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  // The hour of the offset is enough, so +5 and +05:30 both pass; a colon must be followed by two
  // digits.
  if (!digitsAt(s, i, 1, 2)) return false;
  if (expect(s, i, ':') && !digitsAt(s, i, 2, 2)) return false;
  return i == s.size();
}

Scalar asInt(const Integer& n) {
  Scalar out;
  out.kind = ScalarKind::Int;
  out.tag = "!!int";
  out.intFits = n.fits;
  out.intValue = n.value;
  return out;
}

Scalar asFloat(double v) {
  Scalar out;
  out.kind = ScalarKind::Float;
  out.tag = "!!float";
  out.floatValue = v;
  return out;
}

Scalar simple(ScalarKind kind, std::string tag) {
  Scalar out;
  out.kind = kind;
  out.tag = std::move(tag);
  return out;
}

// The order settles texts that fit several forms. Integers go before floats because parseFloat
// would accept 12 as well; 1e3 fails as an integer at the e and becomes the float 1000.
Scalar resolvePlain(const std::string& s) {
  if (isNull(s)) return simple(ScalarKind::Null, "!!null");
  if (auto b = parseBool(s)) {
    Scalar out = simple(ScalarKind::Bool, "!!bool");
    out.boolValue = *b;
    return out;
  }
  if (auto n = parseInt(s)) return asInt(*n);
  if (auto f = parseFloat(s)) return asFloat(*f);
  if (isTimestamp(s)) return simple(ScalarKind::Timestamp, "!!timestamp");
  return simple(ScalarKind::Str, "!!str");
}

// An explicit standard tag: the text must have that tag's form.
Scalar resolveTagged(const std::string& tag, const std::string& s) {
  // Keeps the tag that was written, so a type error can name it. The decoder refuses this kind for
  // every slot.
  Scalar mismatch = simple(ScalarKind::Mismatch, tag);
  if (tag == "!!str") return simple(ScalarKind::Str, tag);
  if (tag == "!!null") return isNull(s) ? simple(ScalarKind::Null, tag) : mismatch;
  if (tag == "!!bool") {
    auto b = parseBool(s);
    if (!b) return mismatch;
    Scalar out = simple(ScalarKind::Bool, tag);
    out.boolValue = *b;
    return out;
  }
  if (tag == "!!int") {
    auto n = parseInt(s);
    return n ? asInt(*n) : mismatch;
  }
  if (tag == "!!float") {
    // Decimal integers already pass parseFloat; the integer attempt below serves forms such as
    // 0x10, which becomes 16.0.
    if (auto f = parseFloat(s)) return asFloat(*f);
    // An integer written under !!float is that number as a float.
    if (auto n = parseInt(s); n && n->fits) return asFloat(static_cast<double>(n->value));
    return mismatch;
  }
  if (tag == "!!timestamp") return isTimestamp(s) ? simple(ScalarKind::Timestamp, tag) : mismatch;
  // A tag not handled above, such as "!local". String and choice slots still take the text;
  // integer, boolean and duration slots refuse it.
  return simple(ScalarKind::Other, tag);
}

}  // namespace

Scalar ResolveScalar(const Node& node) {
  // "!" is the non-specific tag: the node is text.
  if (node.tag == "!") return simple(ScalarKind::Str, "!!str");
  if (!node.tag.empty()) return resolveTagged(ShortTag(node.tag), node.value);
  // This must come before the plain rules: a quoted "12" is text that an integer slot refuses, and
  // a quoted empty string is an empty text rather than null.
  if (!node.plain) return simple(ScalarKind::Str, "!!str");
  return resolvePlain(node.value);
}

}  // namespace config::yaml

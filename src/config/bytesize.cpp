/*
 * Converts a size text to a count of bytes. ParseByteSize cuts the text at the first character
 * that cannot belong to a number, has parseNumber check and convert the front, and looks up the
 * trimmed, lower-cased rest in a table of multipliers. The number is judged before the unit, so a
 * text wrong in both reports the number.
 */
#include "config/bytesize.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <system_error>

#include "utils/text.h"

namespace config {
namespace {

struct Unit {
  std::string_view name;
  double multiplier;
};

constexpr double kKilo = 1e3;
constexpr double kKibi = 1024.0;

// Names must be in lower case, as the lookup compares them with lower-cased text. The empty name
// makes a bare number a count of bytes.
constexpr std::array<Unit, 26> kUnits = {{
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
}};

// 2^64, exactly representable as a double.
constexpr double kTwoTo64 = 18446744073709551616.0;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

// Plain decimal with at most one point and at least one digit; no sign, no
// exponent.
bool wellFormed(std::string_view number) {
  bool digit = false;
  bool point = false;
  for (char c : number) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else {
      // Anything but a point counts as a digit, which holds because ParseByteSize passes on only
      // digits and points.
      digit = true;
    }
  }
  return digit;
}

utils::Result<double> parseNumber(const std::string& number) {
  auto syntax = [&] { return utils::Error(fmt::format("parsing \"{}\": invalid syntax", number)); };
  if (!wellFormed(number)) return syntax();
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Only the integer part can push a plain decimal past the largest double;
    // a long run of zeros after the point merely underflows towards zero.
    bool large = false;
    for (char c : number) {
      if (c == '.') break;
      if (c != '0') large = true;
    }
    if (large) return utils::Error(fmt::format("parsing \"{}\": value out of range", number));
    return 0.0;
  }
  if (ec != std::errc() || end != number.data() + number.size()) return syntax();
  return value;
}

}  // namespace

utils::Result<std::uint64_t> ParseByteSize(std::string_view text) {
  // White space in front is not skipped: " 5" leaves an empty number, which is a syntax error.
  std::size_t split = 0;
  while (split < text.size() && isNumberChar(text[split])) ++split;
  std::string number;
  // A comma is no decimal point: "1,5 g" becomes 15 and yields 15000000000.
  for (char c : text.substr(0, split)) {
    if (c != ',') number.push_back(c);
  }
  auto value = parseNumber(number);
  if (!value) return value.error();

  std::string_view rest = text.substr(split);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  const std::string unit = utils::ToLowerAscii(rest);
  for (const auto& candidate : kUnits) {
    if (candidate.name != unit) continue;
    // "1.5KiB" gives 1.5 * 1024 = 1536, and "0.5" is cut to 0.
    double bytes = *value * candidate.multiplier;
    // Must come before the cast, since converting a double outside the target's range is
    // undefined. "16EiB" is exactly 2^64 and is refused, while "15EiB" passes.
    if (bytes >= kTwoTo64) return utils::Error(fmt::format("too large: {}", text));
    return static_cast<std::uint64_t>(bytes);
  }
  return utils::Error(fmt::format("unhandled size name: {}", unit));
}

}  // namespace config

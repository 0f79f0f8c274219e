#include "utils/duration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "utils/text.h"

namespace utils {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// Magnitude of the most negative count; positive totals stop one below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

std::optional<std::uint64_t> unitValue(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  }};
  for (const auto& [name, value] : kUnits) {
    if (name == unit) return value;
  }
  return std::nullopt;
}

// Every byte outside printable ASCII as \xNN in a quoted text: a message never
// carries control characters or broken UTF-8 to a terminal or log.
std::string quote(std::string_view s) { return Quote(s, QuoteEscapes::AsciiOnly); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quote(orig)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);

    // Whole part; anything at or beyond 2^63 can never fit.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid(orig);
    }
    const bool haveWhole = i > 0;
    s.remove_prefix(i);

    // Fraction; digits past what 63 bits can hold only stop adding precision.
    std::uint64_t frac = 0;
    double scale = 1;
    bool haveFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (saturated) continue;
        if (frac > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      haveFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!haveWhole && !haveFrac) return invalid(orig);

    // The unit runs up to the next number.
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return Error("time: missing unit in duration " + quote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = unitValue(unitText);
    if (!unit) return Error("time: unknown unit " + quote(unitText) + " in duration " + quote(orig));

    if (whole > kLimit / *unit) return invalid(orig);
    std::uint64_t value = whole * *unit;
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid(orig);
    }
    total += value;
    if (total > kLimit) return invalid(orig);
  }
  if (negative) {
    // total <= 2^63 here; 2^63 itself is the most negative count.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  }
  if (total > kLimit - 1) return invalid(orig);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes v / 10^prec's fraction digits right to left into buf ending at w,
// leaving out trailing zeros and the point when nothing remains. Returns
// the new start and the integer part.
std::pair<std::size_t, std::uint64_t> putFraction(char* buf, std::size_t w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t putInteger(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, the most negative count, takes 25 bytes.
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (negative) u = 0 - u;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign, two bytes in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = putFraction(buf.data(), w, u, prec);
    w = putInteger(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = putFraction(buf.data(), w, u, 9);
    w = putInteger(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInteger(buf.data(), w, u % 60);
      u /= 60;
      // Hours are the largest unit: days and longer vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = putInteger(buf.data(), w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace utils

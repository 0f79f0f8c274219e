/*
 * Checks the conversion between duration text and a signed 64-bit count of nanoseconds, in both
 * directions. Tables pair each text with its exact count or its exact error message, and each test
 * walks its table through utils::ParseDuration or utils::FormatDuration. A last test joins the
 * two, so that formatted text must parse back to the count it came from.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using std::chrono::nanoseconds;
// Nanoseconds in one second. Expected counts multiply before they divide, so 3 * kS / 2 is exactly
// 1'500'000'000.
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kMax, so 9223372036854775808ns parses only with a minus sign.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Used in both directions: text is the input when parsing and the expected output when formatting.
struct ParseOk {
  std::string text;
  std::int64_t ns;
};

// Pairs add up, even when a unit repeats: 1h1m1s is 3661 s, and 1ms1us1ns adds 1'001'001 ns. A
// zero may go without a unit, signed or not.
TEST(ParseDuration, AcceptsNumberAndUnitPairs) {
  const ParseOk cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1s", kS},
      {"500ms", kS / 2},
      {"1h30m", 90 * 60 * kS},
      {"1.5h", 90 * 60 * kS},
      {"90m", 90 * 60 * kS},
      {"1.5s", 3 * kS / 2},
      {".5s", kS / 2},
      {"5.s", 5 * kS},
      {"-2m", -120 * kS},
      {"+3s", 3 * kS},
      {"100ns", 100},
      {"7us", 7000},
      {"7\u00b5s", 7000},  // micro sign
      {"7\u03bcs", 7000},  // Greek mu
      {"1h1m1s1ms1us1ns", 3661 * kS + 1'001'001},
      {"1s1s", 2 * kS},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},  // cut, not rounded
      {"1.0000000000000000000001s", kS},
      {"2562047h47m16.854775807s", kMax},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.1h", 360 * kS},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseDuration(c.text);
    // Must be an ASSERT: the next line reads the value, which a failed result does not have.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.ns) << c.text;
  }
}

struct ParseBad {
  std::string text;
  std::string message;
};

// The raw strings hold escapes literally: a newline byte in the input is expected as the four
// characters \x0a. In 5000000h5000000h each term is 1.8e19 ns, already beyond kMax.
TEST(ParseDuration, RejectsWithExactMessages) {
  const ParseBad cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"3\"x", R"(time: unknown unit "\"x" in duration "3\"x")"},
      {"3\xff", R"(time: unknown unit "\xff" in duration "3\xff")"},
      {"3\n", R"(time: unknown unit "\x0a" in duration "3\x0a")"},
      {"3\x7f", R"(time: unknown unit "\x7f" in duration "3\x7f")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseDuration(c.text);
    // The count is read only when the assertion fails, that is, when a value exists.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << r->count();
    EXPECT_EQ(r.error().Text(), c.message) << c.text;
  }
}

// Below one second the largest fitting unit is used, so kS - 1 stays 999.999999ms. From a minute
// up, lower units are kept even at zero, and hours never become days.
TEST(FormatDuration, ConventionalText) {
  const ParseOk cases[] = {
      {"0s", 0},
      {"1ns", 1},
      {"100ns", 100},
      {"1\u00b5s", 1000},
      {"1.5\u00b5s", 1500},
      {"500ms", kS / 2},
      {"999.999999ms", kS - 1},
      {"1s", kS},
      {"1.5s", 3 * kS / 2},
      {"59s", 59 * kS},
      {"1m0s", 60 * kS},
      {"1m30s", 90 * kS},
      {"1h0m0s", 3600 * kS},
      {"1h0m0.000000001s", 3600 * kS + 1},
      {"-1s", -kS},
      {"-1ns", -1},
      {"168h0m0s", 168 * 3600 * kS},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::FormatDuration(nanoseconds{c.ns}), c.text) << c.ns;
  }
}

TEST(FormatDuration, ParsesBackToTheSameCount) {
  // Covers zero, both limits and fractions: 3723 s and 5 ns must keep its last digit, and -kS / 3
  // is cut to -333333333.
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{1}, std::int64_t{999}, std::int64_t{123456789},
                          std::int64_t{3723} * kS + 5, kMax, kMin, -kS / 3}) {
    auto r = utils::ParseDuration(utils::FormatDuration(nanoseconds{ns}));
    ASSERT_TRUE(r.ok()) << ns;
    EXPECT_EQ(r->count(), ns);
  }
}

}  // namespace

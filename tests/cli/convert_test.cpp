/*
 * Pins down how cli::ParseInteger turns text into a 64-bit integer: it reads a decimal
 * floating-point number, drops the fraction, and refuses other input with a message that quotes
 * the text. Both tests are tables, one of accepted texts and one of refused texts with their exact
 * messages.
 */
#include "cli/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ParseInteger, DecimalFloatingPointCutTowardZero) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // Doubles are exact only up to 2^53: 9007199254740993 is 2^53 + 1, halfway between two doubles,
  // and rounds to the even one, 2^53.
  const Case cases[] = {
      {"100", 100},
      {"+100", 100},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"99.9", 99},
      {"2.9", 2},
      {"-2.9", -2},
      {"-0.5", 0},
      {".5", 0},
      {"5.", 5},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1e+2", 100},
      {"1500e-1", 150},
      {"1e-999", 0},  // underflow is zero, not an error
      {"007", 7},
      {"9007199254740993", 9007199254740992},  // read as a 64-bit float first
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854774784", 9223372036854774784},  // largest float below 2^63
  };
  for (const auto& c : cases) {
    auto r = cli::ParseInteger(c.text);
    // ASSERT, because *r below needs a value.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

TEST(ParseInteger, RefusesOtherTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Range is judged after rounding: 9223372036854775807 becomes 2^63, one above the largest
  // result, and is refused. -9223372036854777856 is the next double below -2^63, which itself is
  // still accepted.
  const Case cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1 ", R"(parsing "1 ": invalid syntax)"},
      {".", R"(parsing ".": invalid syntax)"},
      {"1e", R"(parsing "1e": invalid syntax)"},
      {"e5", R"(parsing "e5": invalid syntax)"},
      {"1.2.3", R"(parsing "1.2.3": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"0x1p4", R"(parsing "0x1p4": invalid syntax)"},
      {"inf", R"(parsing "inf": invalid syntax)"},
      {"-Infinity", R"(parsing "-Infinity": invalid syntax)"},
      {"nan", R"(parsing "nan": invalid syntax)"},
      {"1\n", R"(parsing "1\n": invalid syntax)"},
      {"1e999", R"(parsing "1e999": value out of range)"},
      {"-1e999", R"(parsing "-1e999": value out of range)"},
      {"1e19", R"(parsing "1e19": value out of range)"},
      {"9223372036854775807", R"(parsing "9223372036854775807": value out of range)"},  // 2^63 as a float
      {"-9223372036854777856", R"(parsing "-9223372036854777856": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = cli::ParseInteger(c.text);
    ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().Text(), c.message) << c.text;
  }
}

}  // namespace

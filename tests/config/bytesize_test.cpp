/*
 * Checks the conversion of a size text to a byte count, with one table of accepted texts and one
 * of refused texts with their exact messages. Together the rows show the steps: the leading run of
 * digits, dots and commas is the number, the commas are dropped, and the rest, trimmed and in
 * lower case, is the unit. The product is cut toward zero to a 64-bit count.
 */
#include "config/bytesize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct SizeCase {
  std::string text;
  std::uint64_t bytes;
};

// A unit with an "i" counts in powers of 1024, one without in powers of 1000: "10M" is 10,000,000
// and "10mi" is 10 * 1024 * 1024.
TEST(ParseByteSize, AcceptsNumbersWithEveryUnit) {
  // The type must be 64 bits wide and unsigned, because 15 * 1024^6 is larger than the highest
  // signed 64-bit value.
  const std::uint64_t kKi = 1024;
  const SizeCase cases[] = {
      {"0", 0},
      {"10", 10},
      {"10b", 10},
      {"10B", 10},
      {"10MB", 10'000'000},
      {"10 MB", 10'000'000},
      {"10Mb", 10'000'000},
      {"10 mb", 10'000'000},
      {"10M", 10'000'000},
      {"10000000", 10'000'000},
      {"10MiB", 10 * kKi * kKi},
      {"10mi", 10 * kKi * kKi},
      {"1.5k", 1500},
      {"1.5KB", 1500},
      {"2ki", 2 * kKi},
      {"2KiB", 2 * kKi},
      {"1,024", 1024},
      {"1,5MB", 15'000'000},  // the comma separates thousands, it is no decimal point
      {".5k", 500},
      {"5.", 5},
      {"1.9", 1},  // cut toward zero
      {"3g", 3'000'000'000},
      {"3GiB", 3 * kKi * kKi * kKi},
      {"2t", 2'000'000'000'000},
      {"2tib", 2 * kKi * kKi * kKi * kKi},
      {"2P", 2'000'000'000'000'000},
      {"2Pi", 2 * kKi * kKi * kKi * kKi * kKi},
      {"2e", 2'000'000'000'000'000'000},
      {"2EB", 2'000'000'000'000'000'000},
      {"2ei", 2 * kKi * kKi * kKi * kKi * kKi * kKi},
      {"15EiB", 15 * kKi * kKi * kKi * kKi * kKi * kKi},
      {"18446744073709549568", 18446744073709549568u},  // largest double below 2^64
      {"12 \t kb \n", 12'000},
      {"0." + std::string(400, '0') + "1k", 0},  // underflows to zero
  };
  for (const auto& c : cases) {
    auto got = config::ParseByteSize(c.text);
    // The value may be read only after success, so a refused text ends the test here.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// Which text is quoted depends on the step that failed. A bad number shows the number part without
// commas, which is empty for "-1MB" because the minus sign does not belong to it. A bad unit shows
// the trimmed lower-case name, and an excessive size shows the whole input. 400 nines do not fit a
// double and are out of range, while 1e300 times 1000 still does and is merely too large.
TEST(ParseByteSize, RejectsWithTheConversionsText) {
  const ErrorCase cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"-1MB", R"(parsing "": invalid syntax)"},
      {" 10MB", R"(parsing "": invalid syntax)"},
      {"MB", R"(parsing "": invalid syntax)"},
      {".", R"(parsing ".": invalid syntax)"},
      {",", R"(parsing "": invalid syntax)"},
      {"1.2.3k", R"(parsing "1.2.3": invalid syntax)"},
      {"1,2.3.4", R"(parsing "12.3.4": invalid syntax)"},
      {std::string(400, '9'), "parsing \"" + std::string(400, '9') + "\": value out of range"},
      {"10MBs", "unhandled size name: mbs"},
      {"10 KIBS ", "unhandled size name: kibs"},
      {"1e3", "unhandled size name: e3"},
      {"10 M B", "unhandled size name: m b"},
      {"20EB", "too large: 20EB"},
      {"16EiB", "too large: 16EiB"},  // exactly 2^64
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"1" + std::string(300, '0') + " k", "too large: 1" + std::string(300, '0') + " k"},
  };
  for (const auto& c : cases) {
    auto got = config::ParseByteSize(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

}  // namespace

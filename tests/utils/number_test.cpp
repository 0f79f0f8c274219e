/*
 * Drives ParseFloat through two parameterized suites, one for texts it must accept and one for
 * texts it must refuse. Accepted rows compare the result bit for bit, refused rows compare the
 * whole message, and NaN has a plain test because it has no single bit pattern to compare.
 * Together the tables fix the grammar, the rounding and the different treatment of values too
 * large and too small.
 */
#include "utils/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// The wanted value is mostly a literal converted by the compiler, which gives the parser's
// rounding an independent reference.
struct Accepted {
  std::string text;
  double want;
};

// Carries only the parameter type. INSTANTIATE_TEST_SUITE_P supplies the rows, and each becomes a
// test of its own, so one failing row does not stop the others.
class ParseFloatAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseFloatAccepts, GivesNearestDouble) {
  const auto& c = GetParam();
  auto got = utils::ParseFloat(c.text);
  // Ends the test before *got is read, which needs a successful result.
  ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
  // Bit equality: -0 must stay -0 and rounding must be exact.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(c.want)) << c.text << " -> " << *got;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes down to the even ...992;
// ...995 is halfway as well and goes up to ...996. The long row has 17 + 292 = 309 digits, which
// is 1.7976931348623157e308, the largest double. In hexadecimal, 0x1.8p1 is 1.5 times 2, so 3, and
// 0x1p-1074 is the smallest subnormal.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFloatAccepts,
    ::testing::Values(
        // decimal forms
        Accepted{"12", 12}, Accepted{"+3", 3}, Accepted{"-0.5", -0.5}, Accepted{".5", 0.5}, Accepted{"5.", 5},
        Accepted{"1e3", 1000}, Accepted{"2.5E-2", 0.025}, Accepted{"1E+2", 100}, Accepted{"-0", -0.0},
        Accepted{"007", 7}, Accepted{"0", 0},
        // nearest double, ties to even
        Accepted{"99999999999999999999", 1e20}, Accepted{"9007199254740993", 9007199254740992.0},
        Accepted{"9007199254740995", 9007199254740996.0}, Accepted{"0.1", 0.1},
        Accepted{"17976931348623157" + std::string(292, '0'), std::numeric_limits<double>::max()},
        // hexadecimal with its binary exponent
        Accepted{"0x1p4", 16}, Accepted{"0X1P-2", 0.25}, Accepted{"-0x1.8p1", -3}, Accepted{"0x.8p0", 0.5},
        Accepted{"0xAbp0", 171}, Accepted{"0x1p+4", 16},
        // underscores between digits, or after 0x
        Accepted{"1_000", 1000}, Accepted{"1_0.2_5", 10.25}, Accepted{"1e1_0", 1e10}, Accepted{"0x_1p4", 16},
        Accepted{"0x1_0p0", 16}, Accepted{"-1_0", -10},
        // special values, any case
        Accepted{"inf", kInf}, Accepted{"+Inf", kInf}, Accepted{"-INFINITY", -kInf}, Accepted{"iNfInItY", kInf},
        // too small: zero or subnormal, never refused
        Accepted{"1e-400", 0}, Accepted{"-1e-400", -0.0}, Accepted{"4.9406564584124654e-324", 4.9406564584124654e-324},
        Accepted{"0x1p-1074", 4.9406564584124654e-324}, Accepted{"0x1p-2000", 0}, Accepted{"0e999999999999", 0}));

// NaN is unequal even to itself and may carry different payload bits, so neither == nor the bit
// comparison above would do. A sign before it is refused, as the "+nan" row below shows.
TEST(ParseFloat, NanInAnyCase) {
  for (const char* text : {"nan", "NaN", "NAN"}) {
    auto got = utils::ParseFloat(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
}

// The message holds the quoted input and the reason, so these rows also pin how the text is
// escaped.
struct Refused {
  std::string text;
  std::string message;
};

class ParseFloatRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseFloatRefuses, NamesTextAndReason) {
  const auto& c = GetParam();
  auto got = utils::ParseFloat(c.text);
  // On an unexpected success the value is printed; *got is evaluated only in that case.
  ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
  EXPECT_EQ(got.error().Text(), c.message);
}

// Two reasons are told apart: text outside the grammar, and a well-formed number beyond the
// largest double. 0x1p1024 is the first power of two out of range, while 1e-400 above is accepted
// as zero. In "0x1e3" the e is a hexadecimal digit, so the p exponent is still missing. The "5\0x"
// row passes its length of 3, because a plain literal would end at the NUL. In the last row the
// complete two-byte character stays and the lone lead byte is escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFloatRefuses,
    ::testing::Values(
        Refused{"12 entries", R"(parsing "12 entries": invalid syntax)"}, Refused{"", R"(parsing "": invalid syntax)"},
        Refused{"+", R"(parsing "+": invalid syntax)"}, Refused{".", R"(parsing ".": invalid syntax)"},
        Refused{"1.2.3", R"(parsing "1.2.3": invalid syntax)"}, Refused{"1e", R"(parsing "1e": invalid syntax)"},
        Refused{"1e+", R"(parsing "1e+": invalid syntax)"}, Refused{"e5", R"(parsing "e5": invalid syntax)"},
        Refused{" 1", R"(parsing " 1": invalid syntax)"}, Refused{"1 ", R"(parsing "1 ": invalid syntax)"},
        Refused{"--1", R"(parsing "--1": invalid syntax)"}, Refused{"+nan", R"(parsing "+nan": invalid syntax)"},
        Refused{"infin", R"(parsing "infin": invalid syntax)"},
        Refused{"0x10", R"(parsing "0x10": invalid syntax)"},  // hex needs p
        Refused{"0x1e3", R"(parsing "0x1e3": invalid syntax)"}, Refused{"0xp1", R"(parsing "0xp1": invalid syntax)"},
        Refused{"0x1.8p", R"(parsing "0x1.8p": invalid syntax)"}, Refused{"1p4", R"(parsing "1p4": invalid syntax)"},
        Refused{"0x1pA", R"(parsing "0x1pA": invalid syntax)"},
        // misplaced underscores
        Refused{"_1", R"(parsing "_1": invalid syntax)"}, Refused{"1_", R"(parsing "1_": invalid syntax)"},
        Refused{"1__0", R"(parsing "1__0": invalid syntax)"}, Refused{"1_.5", R"(parsing "1_.5": invalid syntax)"},
        Refused{"1._5", R"(parsing "1._5": invalid syntax)"}, Refused{"1_e5", R"(parsing "1_e5": invalid syntax)"},
        Refused{"1e_5", R"(parsing "1e_5": invalid syntax)"}, Refused{"0_x1p1", R"(parsing "0_x1p1": invalid syntax)"},
        Refused{"0x1_p1", R"(parsing "0x1_p1": invalid syntax)"}, Refused{"-_1", R"(parsing "-_1": invalid syntax)"},
        Refused{"in_f", R"(parsing "in_f": invalid syntax)"},
        // beyond the largest double
        Refused{"1e400", R"(parsing "1e400": value out of range)"},
        Refused{"-1e400", R"(parsing "-1e400": value out of range)"},
        Refused{"0x1p1024", R"(parsing "0x1p1024": value out of range)"},
        Refused{"1e99999999999999999999", R"(parsing "1e99999999999999999999": value out of range)"},
        // the text is quoted so control bytes and broken UTF-8 stay readable
        Refused{std::string("5\0x", 3), R"(parsing "5\x00x": invalid syntax)"},
        Refused{"a\"b\\c\td\n", R"(parsing "a\"b\\c\td\n": invalid syntax)"},
        Refused{"\xff\xfe", R"(parsing "\xff\xfe": invalid syntax)"},
        Refused{"\xc3\xa9t\xc3", "parsing \"\xc3\xa9t\\xc3\": invalid syntax"}));

}  // namespace

/*
 * Checks how ResolveScalar turns a node's text, style and tag into a kind, a short tag and a typed
 * value. Nodes are built by hand, so no parser is involved. Untagged plain text is classified by
 * its spelling, untagged quoted text stays a string, and an explicit tag overrides both; the tests
 * take these three routes in that order.
 */
#include "config/yaml_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using config::yaml::Node;
using config::yaml::ResolveScalar;
using config::yaml::Scalar;
using config::yaml::ScalarKind;

Node plain(const std::string& text) {
  Node n;
  n.value = text;
  n.plain = true;
  return n;
}

TEST(ResolveScalar, ClassifiesPlainScalarsByTheYaml11Rules) {
  struct Case {
    std::string text;
    std::string tag;
  };
  // Near misses matter as much as matches: yEs and nULL mix case in a way that is not accepted and
  // stay text, as does a date with month 13. 017 is an integer, but 08 has a digit that octal
  // lacks and falls through to float.
  const Case cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"y", "!!bool"},
      {"Y", "!!bool"},
      {"yes", "!!bool"},
      {"YES", "!!bool"},
      {"on", "!!bool"},
      {"Off", "!!bool"},
      {"n", "!!bool"},
      {"FALSE", "!!bool"},
      {"yEs", "!!str"},
      {"0", "!!int"},
      {"-0", "!!int"},
      {"+12", "!!int"},
      {"1_000", "!!int"},
      {"0x1F", "!!int"},
      {"0x_1f", "!!int"},
      {"0o17", "!!int"},
      {"017", "!!int"},
      {"0b101", "!!int"},
      {"0b", "!!str"},
      {"0x", "!!str"},
      {"0xG", "!!str"},
      {"_1", "!!str"},
      {"99999999999999999999", "!!int"},  // an integer, only too large for 64 bits
      {"1.5", "!!float"},
      {"-.5", "!!float"},
      {"1.", "!!float"},
      {"1e3", "!!float"},
      {"1.5E-3", "!!float"},
      {"1_000.5", "!!float"},
      {"08", "!!float"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {"+.INF", "!!float"},
      {".NaN", "!!float"},
      {".", "!!str"},
      {"1e", "!!str"},
      {"inf", "!!str"},
      {"2001-12-14", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14 21:59:43.10 -5", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-13-14", "!!str"},
      {"2001-12-14T25:00:00", "!!str"},
      {"1:30", "!!str"},
      {"9100", "!!int"},
      {"1h", "!!str"},
      {"<<", "!!str"},
      {"127.0.0.1", "!!str"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveScalar(plain(c.text)).tag, c.tag) << c.text;
  }
}

TEST(ResolveScalar, GivesNumbersAndBooleansTheirValues) {
  struct Case {
    std::string text;
    bool fits;
    std::int64_t value;
  };
  // A leading 0 means octal, so 010 is 8, and 0x238C is 8192 + 768 + 128 + 12 = 9100. The smallest
  // value has a magnitude one above the largest, so the range depends on the sign. The last row is
  // 2^64, which would wrap to 0 in unsigned 64-bit arithmetic.
  const Case ints[] = {
      {"9063", true, 9063},
      {"0x238C", true, 9100},
      {"-0x10", true, -16},
      {"010", true, 8},
      {"0o10", true, 8},
      {"0b1010", true, 10},
      {"1_0_0", true, 100},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const auto& c : ints) {
    Scalar s = ResolveScalar(plain(c.text));
    ASSERT_EQ(s.kind, ScalarKind::Int) << c.text;
    EXPECT_EQ(s.intFits, c.fits) << c.text;
    // Rows that do not fit hold a placeholder 0, so only the flag is checked for them.
    if (c.fits) {
      EXPECT_EQ(s.intValue, c.value) << c.text;
    }
  }
  EXPECT_DOUBLE_EQ(ResolveScalar(plain("9063.7")).floatValue, 9063.7);
  EXPECT_DOUBLE_EQ(ResolveScalar(plain("1e3")).floatValue, 1000.0);
  EXPECT_TRUE(std::isinf(ResolveScalar(plain("-.inf")).floatValue));
  // The exponent is beyond the range of a double, and the result is infinity rather than text or a
  // mismatch.
  EXPECT_TRUE(std::isinf(ResolveScalar(plain("1e999")).floatValue));
  EXPECT_TRUE(std::isnan(ResolveScalar(plain(".nan")).floatValue));
  EXPECT_TRUE(ResolveScalar(plain("On")).boolValue);
  EXPECT_FALSE(ResolveScalar(plain("no")).boolValue);
}

TEST(ResolveScalar, QuotedAndBlockScalarsAreText) {
  for (std::string text : {"9100", "true", "~", ""}) {
    Node n;
    n.value = text;
    n.plain = false;
    EXPECT_EQ(ResolveScalar(n).kind, ScalarKind::Str) << text;
  }
}

TEST(ResolveScalar, ExplicitTagsDecide) {
  struct Case {
    std::string tag;
    std::string text;
    ScalarKind kind;
    std::string shortTag;
  };
  // A variable named std does not hide the namespace, since lookup of a name before :: ignores
  // variables.
  const std::string std = "tag:yaml.org,2002:";
  // The tag sets the kind even where the spelling suggests another, so 10 tagged float is Float.
  // Text that does not suit its tag gives Mismatch, not a string, and keeps the tag asked for.
  // Only the standard prefix is shortened to !!; !local stays as written.
  const Case cases[] = {
      {std + "str", "10", ScalarKind::Str, "!!str"},
      {"!", "10", ScalarKind::Str, "!!str"},
      {std + "int", "10", ScalarKind::Int, "!!int"},
      {std + "int", "abc", ScalarKind::Mismatch, "!!int"},
      {std + "float", "10", ScalarKind::Float, "!!float"},
      {std + "bool", "yes", ScalarKind::Bool, "!!bool"},
      {std + "bool", "1", ScalarKind::Mismatch, "!!bool"},
      {std + "null", "", ScalarKind::Null, "!!null"},
      {std + "null", "x", ScalarKind::Mismatch, "!!null"},
      {std + "timestamp", "2001-12-14", ScalarKind::Timestamp, "!!timestamp"},
      {std + "binary", "AAAA", ScalarKind::Other, "!!binary"},
      {"!local", "10", ScalarKind::Other, "!local"},
  };
  for (const auto& c : cases) {
    // Both styles must agree: once a tag is given, quoting no longer turns the value into text.
    for (bool isPlain : {true, false}) {
      Node n;
      n.tag = c.tag;
      n.value = c.text;
      n.plain = isPlain;
      Scalar s = ResolveScalar(n);
      EXPECT_EQ(s.kind, c.kind) << c.tag << " " << c.text;
      EXPECT_EQ(s.tag, c.shortTag) << c.tag << " " << c.text;
    }
  }
}

}  // namespace

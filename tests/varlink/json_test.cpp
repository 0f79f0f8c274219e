/*
 * Tests the JSON reader and writer through their public calls only. Reading tests feed text to
 * ParseJson and look at either the value tree or the error text, down to the exact reason and in
 * places the byte offset. The writing test goes the other way, from a built tree through WriteJson
 * and back through ParseJson, so the two must agree on escapes and on which numbers are integers.
 * No test shares state with another, so they can run in any order.
 */
#include "varlink/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using varlink::Json;
using varlink::ParseJson;
using varlink::WriteJson;

TEST(JsonRead, ValuesOfEveryKind) {
  auto v = ParseJson(R"( {"a":[1,-2,3.5,-0.25e1,1E2,true,false,null],"b":{"c":"d"},"e":[],"f":{}} )");
  ASSERT_TRUE(v) << v.error().Text();
  // Find returns a pointer into the tree, null when there is nothing to find, so v must outlive a
  // and items.
  const Json* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->AsArray(), nullptr);
  const auto& items = *a->AsArray();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].AsInt(), 1);
  EXPECT_EQ(items[1].AsInt(), -2);
  EXPECT_EQ(items[2].kind(), Json::Kind::Double);
  EXPECT_EQ(items[2].AsNumber(), 3.5);
  EXPECT_FALSE(items[2].AsInt());  // a fraction is no integer
  // The exponent is applied to the signed fraction: -0.25 times 10 is -2.5, which a double holds
  // exactly, so plain equality is enough.
  EXPECT_EQ(items[3].AsNumber(), -2.5);
  EXPECT_EQ(items[4].kind(), Json::Kind::Double);  // an exponent neither
  EXPECT_EQ(items[4].AsNumber(), 100);
  EXPECT_EQ(items[5].AsBool(), true);
  EXPECT_EQ(items[6].AsBool(), false);
  EXPECT_TRUE(items[7].IsNull());
  // These chained calls dereference without a check, so a missing key here would crash the test
  // program instead of failing one expectation.
  EXPECT_EQ(*v->Find("b")->Find("c")->AsString(), "d");
  EXPECT_TRUE(v->Find("e")->AsArray()->empty());
  EXPECT_TRUE(v->Find("f")->AsObject()->empty());
  EXPECT_EQ(v->Find("zz"), nullptr);
  EXPECT_EQ(items[0].Find("a"), nullptr);  // not an object
}

TEST(JsonRead, IntegersKeepAll64BitsAndLargerOnesBecomeDoubles) {
  EXPECT_EQ(ParseJson("9223372036854775807")->AsInt(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseJson("-9223372036854775808")->AsInt(), std::numeric_limits<std::int64_t>::min());
  auto big = ParseJson("9223372036854775808");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind(), Json::Kind::Double);
  // 2^63, one more than the largest int64. As a power of two it has an exact double, so the
  // comparison loses nothing.
  EXPECT_EQ(big->AsNumber(), 9223372036854775808.0);
  EXPECT_EQ(ParseJson("1e-400")->AsNumber(), 0.0);  // below the least double: zero
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus survived the
  // underflow.
  EXPECT_TRUE(std::signbit(*ParseJson("-1e-400")->AsNumber()));
  // The exponent -300 alone is within a double's range. It is the zeros of the fraction that push
  // the value under the least one, near 4.9e-324, so judging by the exponent would not do. The
  // 1000...e290 case below does the same at the upper end, near 1.8e308, where the text is refused
  // instead of rounded.
  EXPECT_EQ(ParseJson("0.000000000000000000000000000001e-300")->AsNumber(), 0.0);
  EXPECT_FALSE(ParseJson("1e400"));
  EXPECT_FALSE(ParseJson("-1e400"));
  EXPECT_FALSE(ParseJson("100000000000000000000000000000e290"));
}

TEST(JsonRead, StringsWithEscapesAndSurrogatePairs) {
  // The inputs are raw literals, so the backslashes reach the parser. The wanted side is
  // std::string because one result is a single zero byte, which a C string would lose. A pair
  // decodes as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): d83d and de00 give 0x10000 +
  // 0xF400 + 0x200 = 0x1F600.
  const std::pair<const char*, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // U+1F600 from its surrogate pair
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},  // the last code point
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},  // UTF-8 as it is
  };
  for (const auto& [text, want] : cases) {
    auto v = ParseJson(text);
    ASSERT_TRUE(v) << text << ": " << v.error().Text();
    ASSERT_NE(v->AsString(), nullptr) << text;
    EXPECT_EQ(*v->AsString(), want) << text;
  }
}

TEST(JsonRead, RefusesWhatIsNotStrictJson) {
  // The input is std::string here so that the case with a zero byte keeps its five bytes; as a C
  // string it would end after the a and test an unfinished string instead.
  const std::pair<std::string, const char*> cases[] = {
      {"", "the text ends where a value should be"},
      {"   ", "the text ends where a value should be"},
      {"{", "expected a string as object key"},
      {"[1,]", "not a JSON value"},
      {"{\"a\":1,}", "expected a string as object key"},
      {"{\"a\" 1}", "expected ':' after an object key"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' in an object"},
      {"[1 2]", "expected ',' or ']' in an array"},
      {"[1", "the text ends inside an array"},
      {"{\"a\":1", "the text ends inside an object"},
      {"{a:1}", "expected a string as object key"},
      {"{\"a\":1,\"a\":2}", "a key repeated in one object"},
      {"01", "a number with a leading zero"},
      {"-", "not a JSON value"},
      {"+1", "not a JSON value"},
      {"1.", "a fraction without digits"},
      {".5", "not a JSON value"},
      {"1e", "an exponent without digits"},
      {"1e+", "an exponent without digits"},
      {"NaN", "not a JSON value"},
      {"Infinity", "not a JSON value"},
      {"tru", "not a JSON value"},
      {"nul", "not a JSON value"},
      {"\"abc", "the text ends inside a string"},
      {"\"a\tb\"", "a control byte inside a string"},
      {std::string("\"a\0b\"", 5), "a control byte inside a string"},
      {"\"\\x41\"", "an unknown escape in a string"},
      {"\"\\u12\"", "a \\u escape needs four hex digits"},
      {"\"\\u12G4\"", "a \\u escape needs four hex digits"},
      {"\"\\udc00\"", "a low surrogate without a high one before it"},
      {"\"\\ud800\"", "a high surrogate without a low one after it"},
      {"\"\\ud800x\"", "a high surrogate without a low one after it"},
      {"\"\\ud800\\u0041\"", "a high surrogate without a low one after it"},
      {"\"\xC0\xAF\"", "a string that is not UTF-8"},          // overlong '/'
      {"\"\xED\xA0\x80\"", "a string that is not UTF-8"},      // a surrogate written as UTF-8
      {"\"\xF4\x90\x80\x80\"", "a string that is not UTF-8"},  // above U+10FFFF
      {"\"\xE2\x82\"", "a string that is not UTF-8"},          // cut short
      {"{} {}", "text after the value"},
      {"1 x", "text after the value"},
      {"// comment\n1", "not a JSON value"},
      {"\xEF\xBB\xBF{}", "not a JSON value"},  // a byte-order mark
  };
  for (const auto& [text, why] : cases) {
    auto v = ParseJson(text);
    ASSERT_FALSE(v) << "accepted: " << text;
    // The offset differs from case to case, so the start and the reason are matched apart and the
    // number between them is left open.
    EXPECT_THAT(v.error().Text(), ::testing::StartsWith("invalid JSON at byte ")) << text;
    EXPECT_THAT(v.error().Text(), ::testing::EndsWith(why)) << text;
  }
  // Where it went wrong, counted from the first byte.
  EXPECT_EQ(ParseJson("{\"a\":[1,2,x]}").error().Text(), "invalid JSON at byte 10: not a JSON value");
}

TEST(JsonRead, BoundsOnSizeAndNesting) {
  // At most 100 bytes and three levels. Arrays and objects count together, so an object in an
  // array in an object is already at the limit.
  varlink::JsonLimits limits{100, 3};
  EXPECT_TRUE(ParseJson("[[[1]]]", limits));
  EXPECT_TRUE(ParseJson("{\"a\":[{}]}", limits));
  // Offsets count from zero: brackets 0 to 2 are allowed, and the fourth, at byte 3, is the one
  // reported.
  auto deep = ParseJson("[[[[1]]]]", limits);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "invalid JSON at byte 3: nested deeper than allowed");
  EXPECT_FALSE(ParseJson("{\"a\":{\"b\":{\"c\":{}}}}", limits));
  // 99 letters and two quotes make 101 bytes. The message names no position, since the whole text
  // is too long.
  auto big = ParseJson("\"" + std::string(99, 'x') + "\"", limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "invalid JSON: 101 bytes, more than the 100 allowed");
  // The default depth holds off a stack overflow from ten thousand brackets.
  EXPECT_FALSE(ParseJson(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonWrite, CompactTextThatReadsBackTheSame) {
  // The shift starts from an int64 because shifting a plain int by 40 is undefined. The result,
  // 1099511627776, also needs more than 32 bits.
  Json v(Json::Object{
      {"method", Json("io.systemd.Resolve.ResolveHostname")},
      {"parameters", Json(Json::Object{{"name", Json("a\"b\\c\n\x01\xC3\xA9")},
                                       {"flags", Json(std::int64_t{1} << 40)},
                                       {"ratio", Json(0.1)},
                                       {"list", Json(Json::Array{Json(true), Json(false), Json(), Json(-3)})}})},
  });
  const std::string text = WriteJson(v);
  // The middle piece is an ordinary literal because \x escapes mean nothing in a raw one. Members
  // come out in the order they were given, not sorted: name stands before flags.
  EXPECT_EQ(text, R"({"method":"io.systemd.Resolve.ResolveHostname","parameters":{"name":"a\"b\\c\n\u0001)"
                  "\xC3\xA9"
                  R"(","flags":1099511627776,"ratio":0.1,"list":[true,false,null,-3]}})");
  auto back = ParseJson(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Equality of the trees also requires 0.1 to be written with enough digits to read back as the
  // same double.
  EXPECT_EQ(*back, v);
  // JSON has no notation for infinity or NaN, so these do not survive a round trip: they come back
  // as null.
  EXPECT_EQ(WriteJson(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(WriteJson(Json(std::nan(""))), "null");
  EXPECT_EQ(WriteJson(Json(Json::Object{})), "{}");
  // No ".0" is needed here, as an exponent alone already makes the reader choose a double.
  EXPECT_EQ(WriteJson(Json(1e300)), "1e+300");
  // A double stays one when read back.
  EXPECT_EQ(WriteJson(Json(1.0)), "1.0");
  EXPECT_EQ(WriteJson(Json(-0.0)), "-0.0");
  EXPECT_EQ(ParseJson(WriteJson(Json(-0.0)))->kind(), Json::Kind::Double);
}

}  // namespace

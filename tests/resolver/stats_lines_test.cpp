/*
 * Tests the path from raw text to statistics: LineReader cuts bytes into lines, TrimSpace strips
 * white space at both ends, and ParseStatLine turns a line into nothing, a key with a value, or a
 * refusal. HoldsStat is compared with a regular expression on random lines. LineReader keeps state
 * between calls: Feed is called until it returns false or the input ends, and Finish then hands
 * out a last line that had no LF. A line over the limit ends the reading for good, but the lines
 * before it count.
 */
#include "resolver/stats_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using resolver::kMaxLine;
using resolver::LineReader;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Feeds input in pieces of at most chunk bytes; returns the lines handed out.
std::vector<std::string> Lines(const std::string& input, std::size_t chunk) {
  LineReader reader;
  std::vector<std::string> lines;
  auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  bool going = true;
  for (std::size_t i = 0; going && i < input.size(); i += chunk) {
    going = reader.Feed(std::string_view(input).substr(i, chunk), onLine);
  }
  if (going) reader.Finish(onLine);
  return lines;
}

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

// The limit counts the line end too. With fits at kMaxLine - 1 bytes, adding LF gives kMaxLine and
// passes, while adding CR and LF gives kMaxLine + 1 and stops, although the CR would have been
// dropped from the line.
std::vector<SplitCase> SplitCases() {
  const std::string fits(kMaxLine - 1, 'a');  // with its LF exactly the limit
  const std::string tooLong(kMaxLine, 'b');   // its LF no longer fits
  return {
      {"empty", "", {}},
      {"one line", "x\n", {"x"}},
      {"last line without LF counts", "x\ny", {"x", "y"}},
      {"empty lines count", "\n\nx\n", {"", "", "x"}},
      {"CR before LF dropped", "x\r\ny\r\n", {"x", "y"}},
      {"only one CR dropped", "x\r\r\n", {"x\r"}},
      {"lone CR stays", "x\ry\n", {"x\ry"}},
      {"CR of a last line without LF stays", "x\r", {"x\r"}},
      {"NUL bytes pass", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"line at the limit", "x\n" + fits + "\ny\n", {"x", fits, "y"}},
      {"line one over the limit stops", "x\n" + tooLong + "\ny\n", {"x"}},
      {"CR counts toward the limit", "x\n" + fits + "\r\ny\n", {"x"}},
      {"line with CR at the limit", "x\n" + fits.substr(1) + "\r\ny\n", {"x", fits.substr(1), "y"}},
      {"last line without LF at the limit minus one", "x\n" + fits, {"x", fits}},
      {"last line without LF at the limit stops", "x\n" + tooLong, {"x"}},
      {"70000-byte line in the middle", "a\n" + std::string(70000, 'z') + "\nb\n", {"a"}},
  };
}

TEST(LineReader, SplitsTheSameWhateverTheChunking) {
  for (const auto& c : SplitCases()) {
    // One byte at a time parts each CR from its LF, and kMaxLine + 7 passes the case "line at the
    // limit", kMaxLine + 4 bytes in all, in a single piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{16384}, kMaxLine + 7}) {
      // Bounds the number of one-byte calls; the case with the 70000-byte line has 70005 bytes and
      // still runs this way.
      if (chunk == 1 && c.input.size() > 100000) continue;
      EXPECT_THAT(Lines(c.input, chunk), ElementsAreArray(c.want)) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(LineReader, HandsOutNothingAfterStopping) {
  LineReader reader;
  std::vector<std::string> lines;
  auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_TRUE(reader.Feed("a\n", onLine));
  EXPECT_FALSE(reader.Feed(std::string(kMaxLine, 'x'), onLine));
  EXPECT_TRUE(reader.Stopped());
  // The leading LF would end the overlong line and b would fit the limit, yet the stop is final,
  // for Finish as well.
  EXPECT_FALSE(reader.Feed("\nb\n", onLine));
  reader.Finish(onLine);
  EXPECT_THAT(lines, ElementsAre("a"));
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::string> spaces = {" ",
                                           "\t",
                                           "\n",
                                           "\v",
                                           "\f",
                                           "\r",
                                           "\xC2\x85",
                                           "\xC2\xA0",
                                           "\xE1\x9A\x80",
                                           "\xE2\x80\x80",
                                           "\xE2\x80\x85",
                                           "\xE2\x80\x8A",
                                           "\xE2\x80\xA8",
                                           "\xE2\x80\xA9",
                                           "\xE2\x80\xAF",
                                           "\xE2\x81\x9F",
                                           "\xE3\x80\x80"};
  for (const auto& s : spaces) {
    // The doubled prefix shows that trimming repeats, the space inside "a b" that it stays at the
    // ends. The size identifies the case, as the characters are invisible.
    EXPECT_EQ(resolver::TrimSpace(s + s + "a b" + s), "a b") << "space bytes size " << s.size();
  }
  // Not white space: zero-width space, a lone continuation byte, broken sequences.
  for (const std::string keep : {"\xE2\x80\x8B", "\x85", "\xE2\x80", "\xC2"}) {
    // Trimming must compare whole sequences: the byte 85 ends the encoding of one white space
    // character, but alone it is kept.
    EXPECT_EQ(resolver::TrimSpace(keep + "a" + keep), keep + "a" + keep);
  }
  EXPECT_EQ(resolver::TrimSpace(" \t "), "");
  EXPECT_EQ(resolver::TrimSpace(""), "");
}

// kind decides which fields count: key and value for Stat, refusal for Refused. As line is a C
// string it ends at the first NUL, so a value holding one has its own test below.
struct LineCase {
  const char* line;
  // Expected outcome: ignored, a statistic, or a refusal text.
  enum Kind { Ignored, Stat, Refused } kind;
  std::string key;
  double value = 0;
  std::string refusal = "";
};

class ParseStatLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseStatLineTest, Table) {
  const auto& c = GetParam();
  auto got = resolver::ParseStatLine(c.line);
  switch (c.kind) {
    case LineCase::Ignored: EXPECT_FALSE(got.has_value()) << c.line; break;
    case LineCase::Stat:
      ASSERT_TRUE(got.has_value()) << c.line;
      ASSERT_TRUE(got->ok()) << c.line << ": " << got->error().Text();
      EXPECT_EQ((*got)->key, c.key);
      EXPECT_EQ((*got)->value, c.value);
      break;
    case LineCase::Refused:
      ASSERT_TRUE(got.has_value()) << c.line;
      ASSERT_FALSE(got->ok()) << c.line;
      EXPECT_EQ(got->error().Text(), c.refusal);
      break;
  }
}

// A line counts when letters or spaces, a colon, at most one space and a digit follow one another
// somewhere in it. The key is then the text before the first colon and the value the text up to
// the next colon, both trimmed: "Uptime: 12:30" gives 12, and "a: b: Hits: 7" matches at Hits but
// tries to parse b. The literals with bytes ff fe are split because the hex escape would otherwise
// take in the first letters of Cache.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseStatLineTest,
    ::testing::Values(
        LineCase{"  Cache Hits: 1201", LineCase::Stat, "Cache Hits", 1201},
        LineCase{"  Cache Hits:1201", LineCase::Stat, "Cache Hits", 1201},
        LineCase{"  Cache Hits:  1201", LineCase::Ignored, ""}, LineCase{"  Cache Hits:\t1201", LineCase::Ignored, ""},
        LineCase{"Cache Hits: 12 entries", LineCase::Refused, "", 0, R"(parsing "12 entries": invalid syntax)"},
        LineCase{"Uptime: 12:30", LineCase::Stat, "Uptime", 12},
        LineCase{"Top10 Hits: 5", LineCase::Stat, "Top10 Hits", 5}, LineCase{"ab-cd: 5", LineCase::Stat, "ab-cd", 5},
        LineCase{"Cache Hits: 99999999999999999999", LineCase::Stat, "Cache Hits", 1e20},
        LineCase{"Cache Hits: 1e400", LineCase::Refused, "", 0, R"(parsing "1e400": value out of range)"},
        LineCase{"Cache Hits: 0x1p4", LineCase::Stat, "Cache Hits", 16},
        LineCase{"Cache Hits: 1_000", LineCase::Stat, "Cache Hits", 1000},
        LineCase{"Cache Hits: 5 ", LineCase::Stat, "Cache Hits", 5},
        LineCase{"Cache Hits: 5\xE2\x80\xA8", LineCase::Stat, "Cache Hits", 5},
        LineCase{"\xC2\xA0 Cache Hits: 5", LineCase::Stat, "Cache Hits", 5},
        LineCase{"\xff\xfe"
                 "Cache Hits: 5",
                 LineCase::Stat,
                 "\xff\xfe"
                 "Cache Hits",
                 5},
        LineCase{"Transactions", LineCase::Ignored, ""}, LineCase{"", LineCase::Ignored, ""},
        LineCase{"Mode: enabled", LineCase::Ignored, ""}, LineCase{": 5", LineCase::Ignored, ""},
        LineCase{"x :5", LineCase::Stat, "x", 5}, LineCase{"Hits: -5", LineCase::Ignored, ""},
        // The pattern may match in the middle of a line: the key still runs from its start.
        LineCase{"a: b: Hits: 7", LineCase::Refused, "", 0, R"(parsing "b": invalid syntax)"},
        LineCase{"Hits: 7 Misses: 8", LineCase::Refused, "", 0, R"(parsing "7 Misses": invalid syntax)"}));

TEST(ParseStatLine, KeepsBinaryBytesOfTheValueInTheRefusal) {
  // The explicit length of 15 keeps the NUL and the byte after it: 12 bytes up to the value, then
  // 5, 00 and 01.
  auto got = resolver::ParseStatLine(std::string("Cache Hits: 5\0\x01", 15));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().Text(), R"(parsing "5\x00\x01": invalid syntax)");
}

TEST(HoldsStat, AgreesWithThePatternAsARegularExpression) {
  // Lines from an alphabet that exercises every edge of the pattern: key
  // bytes, the colon, the optional space, digits, and bytes that may not
  // take part (tab, dash, a UTF-8 lead byte, NUL).
  const std::regex pattern("[a-zA-Z ]+: ?[0-9]+");
  const std::string alphabet = std::string("aZ :17\t-\xC3", 9) + '\0';
  // A fixed seed, so that a failing line comes up again on the next run.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> length(0, 9);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  int matched = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string line(length(rng), ' ');
    for (auto& c : line) c = alphabet[pick(rng)];
    // Search, not full match, as the pattern may lie anywhere in the line; the shortest hit is
    // three bytes, such as a:1.
    const bool want = std::regex_search(line, pattern);
    matched += want;
    ASSERT_EQ(resolver::HoldsStat(line), want) << "line \"" << line << "\"";
  }
  // Without enough matches, a HoldsStat that returned false throughout could pass.
  EXPECT_GT(matched, 500) << "the alphabet should reach both outcomes often";
}

}  // namespace

/*
 * Feeds fixed inputs to the text helpers and compares the exact bytes that come back, for
 * lower-casing, quoting, measuring UTF-8 and naming signals. The tests share no state, and each
 * table row stands alone, so rows can be added freely. The UTF-8 table prints a failing input
 * through the quoting helper, which keeps malformed bytes readable.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  EXPECT_EQ(utils::ToLowerAscii("KiB MiXed-09_Z"), "kib mixed-09_z");
  // Bytes of other scripts stay as they are, whatever the locale.
  EXPECT_EQ(utils::ToLowerAscii("\xC3\x84@[`{"), "\xC3\x84@[`{");
  EXPECT_EQ(utils::ToLowerAscii('Q'), 'q');
  EXPECT_EQ(utils::ToLowerAscii('q'), 'q');
}

struct LowerFirstCase {
  std::string in;
  utils::Acronym acronym;
  std::string want;
};

TEST(LowerFirst, FirstLetterAndAcronyms) {
  const LowerFirstCase cases[] = {
      {"Connection refused", utils::Acronym::Lower, "connection refused"},
      {"Connection refused", utils::Acronym::Keep, "connection refused"},
      {"RPC struct is bad", utils::Acronym::Lower, "rPC struct is bad"},
      {"RPC struct is bad", utils::Acronym::Keep, "RPC struct is bad"},
      {"I/O error", utils::Acronym::Keep, "i/O error"},
      {"A", utils::Acronym::Keep, "a"},
      {"already lower", utils::Acronym::Lower, "already lower"},
      {"", utils::Acronym::Lower, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::LowerFirst(c.in, c.acronym), c.want) << c.in;
}

struct QuoteCase {
  std::string in;
  utils::QuoteEscapes escapes;
  std::string want;
};

TEST(Quote, EachEscapeRule) {
  using E = utils::QuoteEscapes;
  // Malformed UTF-8 is escaped byte by byte, E0 80 80 giving three hex escapes, while the
  // well-formed C3 A9 is escaped under AsciiOnly alone. None adds the outer quotes and changes
  // nothing between them.
  const QuoteCase cases[] = {
      {"", E::Named, R"("")"},
      {R"(a"b\c)", E::Named, R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v\x01\x7f", E::Named, R"("\a\b\f\n\r\t\v\x01\x7f")"},
      {"caf\xC3\xA9 \xFF \xE0\x80\x80", E::Named, "\"caf\xC3\xA9 \\xff \\xe0\\x80\\x80\""},
      {R"(a"b\c)", E::LineBreaks, R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v\x01\x7f", E::LineBreaks, R"("\x07\x08\x0c\n\r\t\x0b\x01\x7f")"},
      {"caf\xC3\xA9 \xED\xA0\x80", E::LineBreaks, "\"caf\xC3\xA9 \\xed\\xa0\\x80\""},
      {"caf\xC3\xA9\n\"\\", E::AsciiOnly, R"("caf\xc3\xa9\x0a\"\\")"},
      {"a\"b\\\n\xFF", E::None, "\"a\"b\\\n\xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Quote(c.in, c.escapes), c.want) << c.want;
}

TEST(Utf8SequenceLength, WellFormedOnly) {
  // Zero means no well-formed sequence: C3 is cut short, C0 80 and E0 80 80 are overlong, ED A0 80
  // is a surrogate, and F4 90 80 80 would be 0x110000, past the last code point 0x10FFFF.
  const std::pair<std::string, std::size_t> cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xC3", 0},
      {"\xC0\x80", 0},
      {"\xE2\x82\xAC", 3},
      {"\xE0\x80\x80", 0},
      {"\xED\xA0\x80", 0},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x90\x80\x80", 0},
      {"\x80", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::Utf8SequenceLength(in), want) << utils::Quote(in);
}

TEST(SignalName, LowerCaseDescriptions) {
  // 1000 is no signal, so the text falls back to the number.
  const std::pair<int, std::string> cases[] = {
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGINT, "interrupt"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR1, "user defined signal 1"},
      {1000, "signal 1000"},
  };
  for (const auto& [signo, want] : cases) EXPECT_EQ(utils::SignalName(signo), want) << signo;
}

}  // namespace

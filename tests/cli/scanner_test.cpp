/*
 * Feeds words to the scanner and compares the items it yields, written as one string such as
 * "S(h)S(s)V(x)". Items are pulled one at a time with Next() until End appears. The callback
 * passed to the constructor says which short letters take a value, and so whether the rest of a
 * word is a value or more letters.
 */
#include "cli/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli::Item;
using Type = cli::Item::Type;

std::string show(const std::vector<std::string>& words) {
  // Only c and s take values, as in the program's table.
  cli::Scanner scanner(words, [](std::string_view letter) { return letter == "c" || letter == "s"; });
  std::string out;
  // A Failure item does not end this loop, so an expected string also tells what comes after one:
  // nothing follows "@".
  for (Item item = scanner.Next(); item.type != Type::End; item = scanner.Next()) {
    switch (item.type) {
      case Type::Long: out += "L(" + item.text + ")"; break;
      case Type::Short: out += "S(" + item.text + ")"; break;
      case Type::Value: out += "V(" + item.text + ")"; break;
      case Type::Positional: out += "P(" + item.text + ")"; break;
      case Type::Failure: out += "F(" + item.text + ")"; break;
      case Type::End: break;
    }
  }
  return out;
}

// The scanner does not join an option to the next word: "-hhs" and "x" give S(s)P(x), and pairing
// them is left to the table. Inside a group of letters a dash starts a long option with whatever
// follows it, so "-h-x=1" gives L(x)V(1) and "-h--x=1" gives L(-x)V(1).
TEST(Scanner, WordsBecomeItems) {
  struct Case {
    std::vector<std::string> words;
    std::string items;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--config=a=b", "--x="}, "L(config)V(a=b)L(x)V()"},
      {{"--", "--x", "-h", "@f", "--"}, "P(--x)P(-h)P(@f)P(--)"},
      {{"-"}, "S()"},
      {{"-hhs", "x"}, "S(h)S(h)S(s)P(x)"},
      {{"-hsx"}, "S(h)S(s)V(x)"},
      {{"-c=x"}, "S(c)V(=x)"},
      {{"-h-"}, "S(h)"},  // "-" + "-" is the end of options
      {{"-h-", "-x"}, "S(h)P(-x)"},
      {{"-h--x=1"}, "S(h)L(-x)V(1)"},
      {{"-h-x=1"}, "S(h)L(x)V(1)"},
      {{"-\xc3\xa9h"}, "S(\xc3\xa9)S(h)"},
      {{"-\xff\xfe"}, "S(\xef\xbf\xbd)S(\xef\xbf\xbd)"},
      {{"-\xe2\x82"}, "S(\xef\xbf\xbd)S(\xef\xbf\xbd)"},  // cut-off sequence
      {{"x", "@"}, "P(x)F(expected @ file to expand arguments from)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.words), c.items) << (c.words.empty() ? "" : c.words[0]);
  }
}

TEST(Scanner, OverlongWordsAreHandledInLinearTime) {
  // A million combined letters must not copy the rest of the word per letter.
  std::string letters = "-" + std::string(1'000'000, 'h');
  // No letter takes a value here, otherwise the first h would swallow the rest of the word as its
  // value.
  cli::Scanner scanner({letters}, [](std::string_view) { return false; });
  std::size_t count = 0;
  // The loop stops at the first item that is not a short option, so a wrong item in between shows
  // as a count that is too low.
  for (Item item = scanner.Next(); item.type == Type::Short; item = scanner.Next()) ++count;
  EXPECT_EQ(count, 1'000'000u);

  std::string longName = "--" + std::string(1'000'000, 'n') + "=" + std::string(1'000'000, 'v');
  EXPECT_EQ(show({longName}), "L(" + std::string(1'000'000, 'n') + ")V(" + std::string(1'000'000, 'v') + ")");
}

}  // namespace

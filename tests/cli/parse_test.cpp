/*
 * Runs whole command lines through the option table built in table_fixture.h and compares exit
 * status, standard output text and standard error text. The tests are tables of rows: a row holds
 * the words and what they must lead to, and it gets a fresh table, so no row sees slots filled by
 * an earlier one. An outcome without an exit status means the program may go on, and then the
 * slots are compared with the expected values. Status 0 goes with help or generated text, status 1
 * with a refused command line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/option_table.h"
#include "table_fixture.h"

namespace {

using clitest::kHelp80;
using clitest::ProgramTable;

// One second in nanoseconds, the unit in which the interval slot is compared: "500ms" is kS / 2
// and "1h30m" is 5400 * kS.
constexpr std::int64_t kS = 1'000'000'000;

// Expected slot values after an accepted parse. The initialisers repeat the defaults that
// RegisterProgramOptions gives as text ("1s" there is kS here), so a row names just the slots it
// changes. When a registered default changes, the one here must change with it.
struct Slots {
  // This option is registered without a default, so an empty string is expected when it is not
  // given.
  std::string scrapeUri{};
  bool insecure = false;
  std::string config = "/etc/velk-exporter/tarvik.yaml";
  std::int64_t intervalNs = kS;
  std::int64_t size = 100;
  bool useRatelimit = false;
  bool promReg = false;
};

// The words leave out the program name, because ProgramTable::Parse supplies that itself.
struct Accepted {
  std::vector<std::string> words;
  Slots slots;
};

TEST(Parse, AcceptedCommandLinesFillEverySlot) {
  const Accepted cases[] = {
      {{}, {}},
      {{"--config=/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"--config", "/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"-c", "/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"-c/tmp/a.yaml"}, {.config = "/tmp/a.yaml"}},
      {{"-c=/tmp/a.yaml"}, {.config = "=/tmp/a.yaml"}},
      {{"--config=a=b"}, {.config = "a=b"}},
      {{"--config="}, {.config = ""}},
      {{"--config", ""}, {.config = ""}},
      {{"--config", "--", "-x"}, {.config = "-x"}},  // after "--" every word is a value or positional
      {{"--rate_limit_size=-5"}, {.size = -5}},
      {{"--rate_limit_size=2.9"}, {.size = 2}},
      {{"--rate_limit_size=1e2"}, {.size = 100}},
      {{"--rate_limit_size", "+100"}, {.size = 100}},
      {{"--rate_limit_size=-0.5"}, {.size = 0}},
      {{"--rate_limit_size=0"}, {.size = 0}},
      {{"--rate_limit_size=-9223372036854775808"}, {.size = INT64_MIN}},
      {{"--rate_limit_interval=500ms"}, {.intervalNs = kS / 2}},
      {{"--rate_limit_interval", "1h30m"}, {.intervalNs = 5400 * kS}},
      {{"--rate_limit_interval=-1s"}, {.intervalNs = -kS}},
      {{"--rate_limit_interval=0"}, {.intervalNs = 0}},
      {{"--use_ratelimit"}, {.useRatelimit = true}},
      {{"--no-use_ratelimit"}, {.useRatelimit = false}},
      {{"--insecure", "--enable-default-prom-reg"}, {.insecure = true, .promReg = true}},
      {{"-sx"}, {.scrapeUri = "x"}},
      {{"-s", "http://a/"}, {.scrapeUri = "http://a/"}},
      {{"--scrape_uri=-x"}, {.scrapeUri = "-x"}},
      {{"-s-x"}, {.scrapeUri = "-x"}},
      {{"--use_ratelimit", "--"}, {.useRatelimit = true}},
      {{"--"}, {}},
  };
  for (const auto& c : cases) {
    ProgramTable t;
    auto outcome = t.Parse(c.words);
    std::string line;
    // The brackets keep word borders visible in a failure message: "--config" followed by an empty
    // word prints as [--config][].
    for (const auto& w : c.words) line += "[" + w + "]";
    // A refused line leaves nothing sensible to compare in the slots, so this assertion ends the
    // test at once and shows the error text that came back.
    ASSERT_FALSE(outcome.exitStatus.has_value()) << line << " -> " << outcome.err;
    EXPECT_EQ(outcome.out, "") << line;
    EXPECT_EQ(outcome.err, "") << line;
    // The slot pointers were handed out at registration, before the parse. Reading through them
    // here proves that the parse writes into those same objects.
    EXPECT_EQ(*t.scrapeUri, c.slots.scrapeUri) << line;
    EXPECT_EQ(*t.insecure, c.slots.insecure) << line;
    EXPECT_EQ(*t.config, c.slots.config) << line;
    EXPECT_EQ(t.interval->count(), c.slots.intervalNs) << line;
    EXPECT_EQ(*t.size, c.slots.size) << line;
    EXPECT_EQ(*t.useRatelimit, c.slots.useRatelimit) << line;
    EXPECT_EQ(*t.promReg, c.slots.promReg) << line;
  }
}

// The message is just the middle of the error line; the loop below adds the "tarvik: error: "
// prefix and the ", try --help" ending.
struct Refused {
  std::vector<std::string> words;
  std::string message;
};

// The rows also fix which error is reported first. Unknown options and missing values come up
// while scanning, before any value is converted, so "--bogus" beats a bad size. A repeated option
// is reported before its bad value: sizes "1" and "x" give "cannot be repeated". Repeats count by
// option and not by spelling, so "-c a --config b" is one. The "--no-" form exists for switches,
// not for options with a value, hence "--no-config" is unknown.
TEST(Parse, RefusedCommandLinesGiveOneErrorLineAndStatusOne) {
  // Messages name the option as it was typed, "-c" or "--config". A short letter may be a whole
  // UTF-8 sequence, such as the two bytes c3 a9; the invalid byte ff is shown as the replacement
  // character ef bf bd.
  const Refused cases[] = {
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"-hc"}, "expected argument for flag '-c'"},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"-s", "-x"}, "expected argument for flag '-s'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"--config", "@"}, "expected argument for flag '--config'"},
      {{"--config", "@/nonexistent/args"}, "expected argument for flag '--config'"},
      {{"--config", "--"}, "expected argument for flag '--config'"},
      {{"--rate_limit_interval=5"}, R"(time: missing unit in duration "5")"},
      {{"--rate_limit_interval=1d"}, R"(time: unknown unit "d" in duration "1d")"},
      {{"--rate_limit_interval", "1 s"}, R"(time: unknown unit " s" in duration "1 s")"},
      {{"--rate_limit_interval="}, R"(time: invalid duration "")"},
      {{"--rate_limit_size=abc"}, R"(parsing "abc": invalid syntax)"},
      {{"--rate_limit_size="}, R"(parsing "": invalid syntax)"},
      {{"--rate_limit_size=0x10"}, R"(parsing "0x10": invalid syntax)"},
      {{"--rate_limit_size=inf"}, R"(parsing "inf": invalid syntax)"},
      {{"--rate_limit_size=1e999"}, R"(parsing "1e999": value out of range)"},
      {{"--rate_limit_size=1e19"}, R"(parsing "1e19": value out of range)"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--use_ratelimit="}, "unexpected "},
      {{"--use_ratelimit", "--no-use_ratelimit"}, "flag 'use_ratelimit' cannot be repeated"},
      {{"-c", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--rate_limit_size=1", "--rate_limit_size=x"}, "flag 'rate_limit_size' cannot be repeated"},
      {{"--Config=x"}, "unknown long flag '--Config'"},
      {{"--conf", "x"}, "unknown long flag '--conf'"},
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--no-such"}, "unknown long flag '--no-such'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-config=x"}, "unknown long flag '--no-config'"},
      {{"--no-no-insecure"}, "unknown long flag '--no-no-insecure'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"---x"}, "unknown long flag '---x'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-C", "x"}, "unknown short flag '-C'"},
      {{"-\xc3\xa9"}, "unknown short flag '-\xc3\xa9'"},
      {{"-\xff"}, "unknown short flag '-\xef\xbf\xbd'"},
      {{"-h=x"}, "unknown short flag '-='"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-h-bogus"}, "unknown long flag '--bogus'"},
      {{"-h", "--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus", "-h"}, "unknown long flag '--bogus'"},
      {{"--", "x"}, "unexpected x"},
      {{"--", "--help"}, "unexpected --help"},
      {{"x"}, "unexpected x"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"--bogus", "--rate_limit_size=x"}, "unknown long flag '--bogus'"},  // scanning failure comes first
  };
  for (const auto& c : cases) {
    ProgramTable t;
    auto outcome = t.Parse(c.words);
    std::string line;
    for (const auto& w : c.words) line += "[" + w + "]";
    // The status is an optional, so this comparison also fails when the parse let the program go
    // on.
    ASSERT_EQ(outcome.exitStatus, 1) << line;
    EXPECT_EQ(outcome.out, "") << line;
    // Comparing the whole text makes a second error line, or help added to it, fail the row.
    EXPECT_EQ(outcome.err, "tarvik: error: " + c.message + ", try --help\n") << line;
  }
}

// Help is decided after the scan but before values are converted or repeats are checked, so a size
// of "abc" or a doubled "-c" still ends in status 0. An unknown option breaks the scan itself and
// wins, as the "-h --bogus" rows above show.
TEST(Parse, HelpWinsOverBadValuesButNotOverUnknownOptions) {
  const std::vector<std::vector<std::string>> helpLines = {
      {"-h"},
      {"--help"},
      {"--no-help"},
      {"-h", "--rate_limit_size=abc"},
      {"--rate_limit_interval=1d", "--help"},
      {"-h", "-c", "a", "-c", "b"},
      {"--help", "--help"},
      {"-hh"},
  };
  for (const auto& words : helpLines) {
    ProgramTable t;
    auto outcome = t.Parse(words);
    ASSERT_EQ(outcome.exitStatus, 0) << words[0];
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kHelp80);
  }
}

// Defaults are filled in at a later step than given values, and help ends the parse between the
// two. So the slot for "-s" holds "x", while config stays empty and size stays 0 instead of 100.
TEST(Parse, HelpStoresGivenValuesButNoDefaults) {
  ProgramTable t;
  // In "-hs" the h takes no value, so s is read as a second option, and its value is the next
  // word.
  auto outcome = t.Parse({"-hs", "x"});
  ASSERT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, kHelp80);
  EXPECT_EQ(*t.scrapeUri, "x");
  EXPECT_EQ(*t.config, "");
  EXPECT_EQ(*t.size, 0);
  EXPECT_EQ(t.interval->count(), 0);
}

// The name is what follows the last "/" of the first argument, and an empty argument falls back to
// "tarvik".
TEST(Parse, ProgramNameIsTheLastPathElement) {
  struct Case {
    std::string argv0;
    std::string prefix;
  };
  const Case cases[] = {
      {"/usr/bin/tarvik", "tarvik: error: "},
      {"./exporter", "exporter: error: "},
      {"relative/dir/x-y", "x-y: error: "},
      {"tarvik", "tarvik: error: "},
      {"", "tarvik: error: "},  // started without a first argument
  };
  for (const auto& c : cases) {
    cli::OptionTable table;
    auto outcome = table.Parse(c.argv0, {"--bogus"}, {});
    EXPECT_EQ(outcome.err, c.prefix + "unknown long flag '--bogus', try --help\n") << c.argv0;
  }
  cli::OptionTable table;
  // Nothing was registered in this table, so "--help" must be an option that the table brings
  // along itself.
  EXPECT_TRUE(table.Parse("/opt/bin/velk", {"--help"}, {}).err.starts_with("usage: velk [<flags>]\n"));
}

// Generated texts are long, so a row gives just their beginning.
struct Generated {
  std::vector<std::string> words;
  std::string outStart;
};

// A generator acts as soon as the scan reaches it. The first of two therefore wins, and an unknown
// option or stray word after it is not looked at. A repeated "--config" in front does no harm
// either, because repeats are checked after the scan.
TEST(Parse, GeneratorsWriteToStandardOutputAndWinOverLaterFailures) {
  const Generated cases[] = {
      {{"--help-long"}, "usage: tarvik [<flags>]\n"},
      {{"--help-long", "--bogus"}, "usage: tarvik [<flags>]\n"},
      {{"--help-long", "-h"}, "usage: tarvik [<flags>]\n"},
      {{"--help-man"}, ".TH \"TARVIK\" 1"},
      {{"--no-help-man"}, ".TH \"TARVIK\" 1"},
      {{"--help-man", "--completion-script-bash"}, ".TH \"TARVIK\" 1"},
      {{"--completion-script-bash", "--help-man"}, "# bash completion for tarvik\n"},
      {{"--completion-script-zsh", "x"}, "#compdef tarvik\n"},
      {{"--config=a", "--config=b", "--completion-script-zsh"}, "#compdef tarvik\n"},
      {{"--completion-bash", "--help-man"}, ""},  // candidates win; nothing follows --help-man
  };
  for (const auto& c : cases) {
    ProgramTable t;
    auto outcome = t.Parse(c.words);
    ASSERT_EQ(outcome.exitStatus, 0) << c.words[0] << " " << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.words[0];
    EXPECT_TRUE(outcome.out.starts_with(c.outStart)) << c.words[0] << ":\n" << outcome.out;
  }

  // The reverse order: "--bogus" stops the scan before it reaches the generator, so the line is
  // refused.
  ProgramTable t;
  EXPECT_EQ(t.Parse({"--bogus", "--help-man"}).exitStatus, 1);
  ProgramTable u;
  EXPECT_EQ(u.Parse({"--help-long"}).out, kHelp80);
}

}  // namespace

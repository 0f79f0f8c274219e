/*
 * Checks the help output and the line wrapping behind it. Whole help texts are compared at several
 * widths, set through the environment given to Parse, while cli::HelpWidth and cli::WrapText are
 * also tested on their own. In the program's table the help texts start after 33 columns: the
 * longest label that counts, --enable-default-prom-reg, ends at 31 and two blanks follow. WrapText
 * gets what is left of the width, so 80 columns leave 47 characters and 60 leave 27.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/option_table.h"
#include "table_fixture.h"

namespace {

using clitest::kHelp80;
using clitest::ProgramTable;

TEST(Help, EightyColumnsMatchesTheReferenceLayout) {
  ProgramTable t;
  EXPECT_EQ(t.Parse({"--help"}).err, kHelp80);
  // A terminal on standard output does not matter for help on standard error.
  ProgramTable u;
  // No width is set for standard error here, so it falls back to 80.
  EXPECT_EQ(u.Parse({"-h"}, {.stdoutColumns = 120}).err, kHelp80);
}

TEST(Help, SixtyColumnsWrapsHelpTextsAtTwentySevenCharacters) {
  // The --config label is too wide for the label column. It does not push the column out for the
  // others; it keeps its two closing blanks, and its help text starts on the next line.
  const std::string expected =
      "usage: tarvik [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help                     Show context-sensitive help\n"
      "                                 (also try --help-long and\n"
      "                                 --help-man).\n"
      "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"
      "      --insecure                 Ignore server certificate\n"
      "                                 if using https, Default:\n"
      "                                 false.\n"
      "  -c, --config=\"/etc/velk-exporter/tarvik.yaml\"  \n"
      "                                 Configuration file\n"
      "      --rate_limit_interval=1s   rate limit interval\n"
      "      --rate_limit_size=100      rate limit size\n"
      "      --use_ratelimit            use rate limit\n"
      "      --enable-default-prom-reg  enable default prom reg\n"
      "\n";
  ProgramTable t;
  auto outcome = t.Parse({"--help"}, {.columns = "60"});
  EXPECT_EQ(outcome.err, expected);
  for (const auto& text : {"Show context-sensitive help (also try --help-long and --help-man).",
                           "Ignore server certificate if using https, Default: false."}) {
    // No word in these texts is longer than 27 characters, so no line may go over; a longer word
    // would be allowed to.
    for (const auto& line : cli::WrapText(text, 27)) EXPECT_LE(line.size(), 27u) << line;
  }
}

TEST(Help, NarrowWidthPutsEveryWordThatDoesNotFitOnItsOwnLine) {
  const std::string expected =
      "usage: tarvik [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help                     Show\n"
      "                                 context-sensitive\n"
      "                                 help\n"
      "                                 (also\n"
      "                                 try\n"
      "                                 --help-long\n"
      "                                 and\n"
      "                                 --help-man).\n"
      "  -s, --scrape_uri=SCRAPE_URI    Scrape\n"
      "                                 URI\n"
      "      --insecure                 Ignore\n"
      "                                 server\n"
      "                                 certificate\n"
      "                                 if\n"
      "                                 using\n"
      "                                 https,\n"
      "                                 Default:\n"
      "                                 false.\n"
      "  -c, --config=\"/etc/velk-exporter/tarvik.yaml\"  \n"
      "                                 Configuration\n"
      "                                 file\n"
      "      --rate_limit_interval=1s   rate\n"
      "                                 limit\n"
      "                                 interval\n"
      "      --rate_limit_size=100      rate\n"
      "                                 limit\n"
      "                                 size\n"
      "      --use_ratelimit            use\n"
      "                                 rate\n"
      "                                 limit\n"
      "      --enable-default-prom-reg  enable\n"
      "                                 default\n"
      "                                 prom\n"
      "                                 reg\n"
      "\n";
  // None of these widths leaves room for text: 33 - 33 is 0 and the other two fall below it, yet
  // every word is still printed. A COLUMNS value of "0" counts as a width, unlike a terminal that
  // reports 0, which gives 80.
  for (const char* columns : {"33", "20", "0"}) {
    ProgramTable t;
    EXPECT_EQ(t.Parse({"-h"}, {.columns = columns}).err, expected) << columns;
  }
  // Twelve characters of room: the overlong word alone, the rest as even as
  // the penalties allow.
  ProgramTable t;
  auto narrow = t.Parse({"-h"}, {.columns = "45"}).err;
  // With 45 - 33 = 12 characters, "context-sensitive" (17) overflows alone. "help (also" would fit
  // in 10, but it would leave "try" on a line of its own, so "help" and "(also try" come out more
  // even.
  EXPECT_NE(narrow.find("  -h, --help                     Show\n"
                        "                                 context-sensitive\n"
                        "                                 help\n"
                        "                                 (also try\n"
                        "                                 --help-long\n"
                        "                                 and\n"
                        "                                 --help-man).\n"
                        "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"),
            std::string::npos)
      << narrow;
}

TEST(Help, WidthComesFromColumnsThenTheTerminalWrittenToThenEighty) {
  struct Case {
    cli::Environment env;
    bool toStdout;
    int width;
  };
  // A COLUMNS value wins when it is a plain number, with or without a plus sign, and a huge one is
  // capped at 1048576. Empty, negative or otherwise malformed values are passed over as if unset.
  // Next comes the terminal of the stream being written to; the other stream's width is not used
  // in its place, so 120 on standard output still gives 80 for standard error.
  const Case cases[] = {
      {{}, false, 80},
      {{.columns = "60"}, false, 60},
      {{.columns = "+61"}, false, 61},
      {{.columns = "60", .stderrColumns = 100}, false, 60},
      {{.columns = "", .stderrColumns = 100}, false, 100},
      {{.columns = "abc", .stderrColumns = 100}, false, 100},
      {{.columns = " 60"}, false, 80},
      {{.columns = "-5"}, false, 80},
      {{.columns = "99999999999999999999"}, false, 1 << 20},
      {{.stdoutColumns = 120, .stderrColumns = 100}, false, 100},
      {{.stdoutColumns = 120, .stderrColumns = 100}, true, 120},
      {{.stdoutColumns = 120}, false, 80},
      {{.stderrColumns = 0}, false, 80},  // a terminal that reports no size
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::HelpWidth(c.env, c.toStdout), c.width) << c.env.columns.value_or("(unset)");
  }
  // The long help measures standard output.
  ProgramTable t;
  auto outcome = t.Parse({"--help-long"}, {.stdoutColumns = 60, .stderrColumns = 80});
  // At 60 columns this text breaks after "help", as in the sixty-column test above, so the line
  // end marks the width taken from standard output.
  EXPECT_NE(outcome.out.find("Show context-sensitive help\n"), std::string::npos) << outcome.out;
}

// One wrapping case, with room as the number of characters a line may hold. Empty or blank text
// gives no lines at all, not one empty line.
struct Wrap {
  std::string text;
  int room;
  std::vector<std::string> lines;
};

TEST(Help, WrapMinimisesRaggednessAndPrefersPunctuationAtLineEnds) {
  // The rows fit a cost of left-over room squared, with nothing charged for the last line. At room
  // 6, "aaa" and "bb cc" leave 3 and 1, so 9 + 1 = 10, against 0 + 16 for "aaa bb" and "cc". At
  // room 12, "qq" may stand alone because the last line is free.
  const Wrap cases[] = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"one", 10, {"one"}},
      {"a  b\tc", 10, {"a b c"}},
      // Greedy filling would give "aaa bb", "cc", "ddddd" (16 + 64 left over
      // on the middle line); evening out the lines costs less.
      {"aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
      {"aaa bb cc ddddd", 9, {"aaa bb cc", "ddddd"}},
      // A line ending in a comma is worth eight more blanks of left-over room.
      {"xx yy, zz ww qq", 12, {"xx yy,", "zz ww qq"}},
      {"xx yy zz ww qq", 12, {"xx yy zz ww", "qq"}},
      // A word longer than the room stands alone.
      {"a verylongword b", 5, {"a", "verylongword", "b"}},
      {"verylongword", 5, {"verylongword"}},
      // Characters, not bytes, are counted.
      {"\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 6, {"\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::WrapText(c.text, c.room), c.lines) << c.text;
  }
}

TEST(Help, ColumnLayoutFollowsTheTable) {
  // Without any short letter there is no room reserved for one; hidden
  // entries are not shown.
  cli::OptionTable table;
  // Defaults are shown after "=", and the text value gets quotes while the number does not. The
  // true given for secret is what hides it.
  table.Text("name", "The name.", "x y");
  table.Integer("count", "How many.", "3");
  table.Bool("secret", "Not shown.", true);
  // The longest label, --name="x y", ends at column 14, so texts start after 16 and have 64
  // characters at the default width of 80. The first help line takes 53, and "--help-man)." would
  // bring it to 66, so it wraps.
  EXPECT_EQ(table.Parse("prog", {"--help"}, {}).err,
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "  --help        Show context-sensitive help (also try --help-long and\n"
            "                --help-man).\n"
            "  --name=\"x y\"  The name.\n"
            "  --count=3     How many.\n"
            "\n");
}

}  // namespace

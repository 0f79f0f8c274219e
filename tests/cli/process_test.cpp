// The process-level parse, run as a real process: streams, exit statuses and
// the width of the help output.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "missing_program.h"
#include "program_runner.h"
#include "table_fixture.h"

namespace {

using clitest::haveTool;
using clitest::kHelp80;
using clitest::runShell;
using Process = clitest::ProgramDir;

// A file that cannot be opened yields an empty string, so a missing file shows up as a text
// mismatch in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Process, StatusAndStreamsOfEachOutcome) {
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  // This line is printed by the played program from its slots, not by the parser.
  const std::string defaults =
      "scrape_uri= insecure=0 config=/etc/velk-exporter/tarvik.yaml interval=1s size=100 use_ratelimit=0 "
      "prom_reg=0\n";
  // The interval is printed in normal form, so 90m comes back as 1h30m0s, and the size 2.9 comes
  // back as 2.
  const Case cases[] = {
      {"", 0, defaults, ""},
      {"-c /tmp/a.yaml --rate_limit_interval=90m --rate_limit_size 2.9 --use_ratelimit -sx", 0,
       "scrape_uri=x insecure=0 config=/tmp/a.yaml interval=1h30m0s size=2 use_ratelimit=1 prom_reg=0\n", ""},
      {"--bogus", 1, "", "tarvik: error: unknown long flag '--bogus', try --help\n"},
      {"--rate_limit_size=x", 1, "", "tarvik: error: parsing \"x\": invalid syntax, try --help\n"},
      {"-h", 0, "", kHelp80},
      {"--help-long", 0, kHelp80, ""},
      {"--completion-bash --rate", 0, "--rate_limit_interval\n--rate_limit_size\n", ""},
  };
  for (const auto& c : cases) {
    // The second argument must be false here: runShell would otherwise append " 2>&1", which
    // overrides the redirection to the file and mixes the error text into r.out. The shell
    // truncates the file for each row.
    auto r = runShell(env_ + "COLUMNS= tarvik " + c.args + " 2>'" + Path("err") + "'", false);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(readFile(Path("err")), c.err) << c.args;
  }
}

TEST_F(Process, HelpWidthFromColumnsOrTheTerminal) {
  // Standard error redirected to a file and COLUMNS unset: 80 columns.
  auto r = runShell("env -u COLUMNS " + env_ + "tarvik -h 2>'" + Path("err") + "'", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(Path("err")), kHelp80);

  // The option column takes 33 characters, so 60 columns leave 27 for the text, exactly the length
  // of "Show context-sensitive help".
  r = runShell(env_ + "COLUMNS=60 tarvik -h 2>&1");
  EXPECT_NE(r.out.find("  -h, --help                     Show context-sensitive help\n"), std::string::npos) << r.out;

  // On a terminal of 100 columns, the help text of -h fits on one line.
  if (!haveTool("script") || !haveTool("stty"))
    TARVIK_SKIP_MISSING("script or stty is not installed (packages bsdutils, coreutils)");
  // The script tool gives the program a pseudo-terminal, and COLUMNS is removed so that the
  // terminal's width counts. The line needs 33 + 66 = 99 of the 100 columns. It ends in "\r\n"
  // because the terminal puts a carriage return before the newline.
  r = runShell("env -u COLUMNS " + env_ + "script -qec \"stty cols 100; tarvik -h\" /dev/null");
  EXPECT_NE(r.out.find("  -h, --help                     Show context-sensitive help (also try --help-long and "
                       "--help-man).\r\n"),
            std::string::npos)
      << r.out;
}

}  // namespace

/*
 * Checks how "@path" words on a command line expand into the lines of the named file. Each test
 * writes its argument files into a fresh temporary directory, then parses through ProgramTable and
 * compares option values or the exact error line; where small limits are needed, it drives
 * cli::Scanner directly. Words from a file are parsed like typed ones, so a file can supply
 * options, their values, further "@" words or the "--" that ends the options.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/scanner.h"
#include "table_fixture.h"

namespace {

namespace fs = std::filesystem;
using clitest::ProgramTable;

// Gives each test a directory of its own, removed with its contents afterwards, so plain names
// such as "args" or "a" cannot clash between tests or parallel runs.
class ArgumentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cli-argfiles-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer itself, so dir_ may take the name
    // only after the call. ASSERT ends the set-up when no directory could be made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // Binary mode keeps "\r\n" as given on every platform. The temporary stream closes at the end
    // of this statement, so the content is written out before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string ErrorLine(const std::string& message) { return "tarvik: error: " + message + ", try --help\n"; }

  fs::path dir_;
};

TEST_F(ArgumentFiles, LinesAreWordsAndCommentsAreSkipped) {
  struct Case {
    std::string content;
    std::string config;
  };
  const Case cases[] = {
      {"--config\n/tmp/a.yaml\n# a comment\n", "/tmp/a.yaml"},
      {"# first\n--config\n/tmp/a.yaml", "/tmp/a.yaml"},   // last line without a line end
      {"--config\r\n/tmp/a.yaml\r\n", "/tmp/a.yaml"},      // carriage returns dropped
      {"--config=/tmp/a b.yaml\n", "/tmp/a b.yaml"},       // blanks belong to the word
      {"--config\n\"/tmp/q.yaml\"\n", "\"/tmp/q.yaml\""},  // no quoting
      {"--config\n -x\n", " -x"},                          // a leading blank makes it positional
      {"--config\n#x\n/tmp/after-comment\n", "/tmp/after-comment"},
      {"--config\n--\n-x\n", "-x"},
  };
  // The same file is overwritten for each case, but the table is new, so no value carries over
  // from the case before.
  for (const auto& c : cases) {
    std::string path = Write("args", c.content);
    ProgramTable t;
    auto outcome = t.Parse({"@" + path});
    ASSERT_FALSE(outcome.exitStatus.has_value()) << c.content << outcome.err;
    EXPECT_EQ(*t.config, c.config) << c.content;
  }
}

// The command line expands to --config /tmp/from-file.yaml --insecure --use_ratelimit
// --rate_limit_size 7 --enable-default-prom-reg. A file can thus give the value of an option that
// stands before it, and a nested file lands between the lines of its parent. Empty and
// comment-only files add no word, and the last flag shows that reading goes on after them.
TEST_F(ArgumentFiles, ExpandInPlaceAndNest) {
  std::string inner = Write("inner", "--use_ratelimit\n");
  std::string value = Write("value", "/tmp/from-file.yaml\n");
  std::string outer = Write("outer", "--insecure\n@" + inner + "\n--rate_limit_size\n7\n");
  std::string empty = Write("empty", "");
  std::string comments = Write("comments", "# only\n#comments\n");
  ProgramTable t;
  auto outcome = t.Parse(
      {"@" + empty, "--config", "@" + value, "@" + outer, "@" + comments, "@" + comments, "--enable-default-prom-reg"});
  ASSERT_FALSE(outcome.exitStatus.has_value()) << outcome.err;
  EXPECT_EQ(*t.config, "/tmp/from-file.yaml");
  EXPECT_TRUE(*t.insecure);
  EXPECT_TRUE(*t.useRatelimit);
  EXPECT_EQ(*t.size, 7);
  EXPECT_TRUE(*t.promReg);
}

TEST_F(ArgumentFiles, FailuresGiveTheErrorLine) {
  std::string emptyLine = Write("empty-line", "--insecure\n\n");
  std::string blankFirst = Write("blank-first", "\n--insecure\n");
  std::string dir = (dir_ / "sub").string();
  fs::create_directory(dir);
  // The limit is 65535 bytes without the line end, and the carriage return is not counted either.
  // One byte more fails, whether or not a line end follows.
  std::string longest = Write("longest", "-s\n" + std::string(65535, 'x') + "\r\n");
  std::string tooLong = Write("too-long", "-s\n" + std::string(65536, 'x') + "\n");
  std::string tooLongAtEnd = Write("too-long-end", std::string(65536, 'x'));
  std::string self = (dir_ / "self").string();
  // Including itself is caught directly here, through b in the case of a, and one level down in
  // the case of head, where the error names self, the file entered twice, and not head.
  Write("self", "--insecure\n@" + self + "\n");
  std::string a = (dir_ / "a").string();
  std::string b = (dir_ / "b").string();
  Write("a", "@" + b + "\n--use_ratelimit\n");
  Write("b", "--insecure\n@" + a + "\n");  // a is still open: its last word is not yet read
  std::string head = (dir_ / "head").string();
  Write("head", "@" + self + "\n");

  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // An empty line is an empty word: alone it is an unexpected argument with nothing to print,
  // after --config it is a valid value. When --config needs a value, a file that cannot be opened
  // or that starts with an option is reported as a missing argument. After "--" an "@" word is
  // plain text and no file is read.
  const Case cases[] = {
      {{"@" + emptyLine}, "unexpected "},
      {{"@/nonexistent/args"}, "failed to open arguments file \"/nonexistent/args\": no such file or directory"},
      {{"@" + dir}, "failed to read arguments from \"" + dir + "\": is a directory"},
      {{"@" + tooLong}, "failed to read arguments from \"" + tooLong + "\": line longer than 65535 bytes"},
      {{"@" + tooLongAtEnd}, "failed to read arguments from \"" + tooLongAtEnd + "\": line longer than 65535 bytes"},
      {{"@" + self}, "failed to read arguments from \"" + self + "\": argument file includes itself"},
      {{"@" + a}, "failed to read arguments from \"" + a + "\": argument file includes itself"},
      {{"@" + head}, "failed to read arguments from \"" + self + "\": argument file includes itself"},
      {{"--", "@" + a}, "unexpected @" + a},
      {{"--config", "@/nonexistent/args"}, "expected argument for flag '--config'"},
      {{"--config", "@" + emptyLine}, "expected argument for flag '--config'"},
      {{"--config", "@" + blankFirst, "x"}, "unexpected x"},  // the empty first line is the value
  };
  for (const auto& c : cases) {
    ProgramTable t;
    auto outcome = t.Parse(c.words);
    EXPECT_EQ(outcome.exitStatus, 1) << c.words.back();
    EXPECT_EQ(outcome.err, ErrorLine(c.message)) << c.words.back();
  }

  ProgramTable t;
  auto outcome = t.Parse({"@" + longest});
  ASSERT_FALSE(outcome.exitStatus.has_value()) << outcome.err;
  EXPECT_EQ(*t.scrapeUri, std::string(65535, 'x'));
}

// Repeating a file is fine once its earlier reading has ended, both for two lines of one file and
// for two words of the command line.
TEST_F(ArgumentFiles, ReadingTheSameFileAgainIsNoLoop) {
  std::string part = Write("part", "# nothing\n");
  std::string both = Write("both", "@" + part + "\n@" + part + "\n");
  ProgramTable t;
  auto outcome = t.Parse({"@" + both, "@" + both});
  EXPECT_FALSE(outcome.exitStatus.has_value()) << outcome.err;
}

TEST_F(ArgumentFiles, TotalExpansionIsBounded) {
  // Five levels of twenty includes each would bring in 3.2 million words.
  for (int level = 4; level >= 0; --level) {
    std::string content;
    for (int i = 0; i < 20; ++i) {
      // Only f4 holds options; f0 to f3 each name the file one level down twenty times.
      content += level == 4 ? "--insecure\n" : "@" + (dir_ / ("f" + std::to_string(level + 1))).string() + "\n";
    }
    Write("f" + std::to_string(level), content);
  }
  const std::string f0 = (dir_ / "f0").string();
  cli::Scanner scanner(
      {"@" + f0}, [](std::string_view) { return false; }, cli::ScanLimits{.maxTotalWords = 1000});
  int words = 0;
  cli::Item item;
  for (item = scanner.Next(); item.type == cli::Item::Type::Long; item = scanner.Next()) ++words;
  ASSERT_EQ(item.type, cli::Item::Type::Failure);
  EXPECT_TRUE(item.text.ends_with(": argument files hold more than 1000 lines")) << item.text;
  // Include lines count towards the limit as well: reaching the first twenty options already takes
  // four of them, so fewer than 1000 options come out.
  EXPECT_LT(words, 1000);

  std::string big = Write("big", std::string(3000, '\n'));
  cli::Scanner bytes(
      {"@" + big}, [](std::string_view) { return false; }, cli::ScanLimits{.maxTotalBytes = 2048});
  // The 3000 line ends exceed 2048 bytes, and the very first call reports it, before any of the
  // empty words is handed out.
  item = bytes.Next();
  EXPECT_EQ(item.type, cli::Item::Type::Failure);
  EXPECT_EQ(item.text, "failed to read arguments from \"" + big + "\": argument files hold more than 2048 bytes");

  // With the real limits the parse ends with an error line too.
  ProgramTable t;
  // The error names f4, the file being read when the limit was passed, not the f0 given by the
  // user.
  auto outcome = t.Parse({"@" + f0});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.err, ErrorLine("failed to read arguments from \"" + (dir_ / "f4").string() +
                                   "\": argument files hold more than 262144 lines"));
}

}  // namespace

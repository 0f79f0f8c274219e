/*
 * Checks the process-wide logger through its free functions: level texts, the line layouts of the
 * console and file stages, dropped entries, failed writes and capture. A typical test installs a
 * MemoryWriter with Init, logs a few entries and compares the lines it recorded; tests about
 * standard output or standard error hold an FdCapture around the calls. Output and level are
 * shared by the whole process, so the fixture puts the console stage back after each test.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/capture.h"
#include "logger_test_support.h"

namespace {

using logger::Level;
using logger_test::FdCapture;
using logger_test::MemoryWriter;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// Counts how often it is turned into text, to see whether dropped entries get
// formatted at all.
struct Counted {
  // A pointer, because the formatter gets a const Counted and still has to raise the test's
  // counter.
  int* count;
};

}  // namespace

// Parsing is inherited from the string_view formatter; only format is replaced, to count before it
// writes a fixed word.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

class LoggerTest : public testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so its writer does not stay in the shared
  // logger for the next test.
  void TearDown() override { logger::ResetToConsole(); }
};

struct LevelCase {
  std::string text;
  Level want;
  std::vector<std::string> warnings;  // messages logged at warn by Init
};

TEST_F(LoggerTest, LevelTexts) {
  // The text "error" is not an accepted level, although Error entries exist, so it falls back to
  // warn like any unknown text.
  const std::string unknownErr = "unknown log level: error, use default level: warn";
  const std::string support = "support level is [debug,info,warn]";
  // Case is ignored, and the message quotes the text in lower case: "Warning" is reported as
  // warning. An empty text counts as unknown too and leaves nothing before the comma.
  const LevelCase cases[] = {
      {"debug", Level::Debug, {}},
      {"DEBUG", Level::Debug, {}},
      {"Info", Level::Info, {}},
      {"info", Level::Info, {}},
      {"WARN", Level::Warn, {}},
      {"error", Level::Warn, {unknownErr, support}},
      {"Warning", Level::Warn, {"unknown log level: warning, use default level: warn", support}},
      {"trace", Level::Warn, {"unknown log level: trace, use default level: warn", support}},
      {"", Level::Warn, {"unknown log level: , use default level: warn", support}},
  };
  for (const auto& c : cases) {
    // Clears the level the previous row left, so that "DEBUG" right after "debug" cannot pass on
    // the old value.
    logger::SetLevel(Level::Info);
    auto out = std::make_shared<MemoryWriter>();
    logger::Init(out, c.text);
    EXPECT_EQ(logger::GetLevel(), c.want) << c.text;
    // The warnings land in the newly installed output, in the file format.
    const auto lines = out->Lines();
    // Must hold before the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], StartsWith("[WARNING] ")) << c.text;
      EXPECT_THAT(lines[i], EndsWith("]:  " + c.warnings[i] + "\n")) << c.text;
    }
  }
}

TEST_F(LoggerTest, InitWithoutWriterKeepsOutputAndFormat) {
  auto out = std::make_shared<MemoryWriter>();
  logger::Init(out, "info");
  // A null writer changes the level only; the entry below must still reach the first writer, in
  // the file format.
  logger::Init(nullptr, "debug");
  EXPECT_EQ(logger::GetLevel(), Level::Debug);
  logger::Debug("still here");
  ASSERT_EQ(out->Lines().size(), 1u);
  // The pattern has to match the whole line. The line feed stands in an ordinary literal because a
  // raw one would keep the backslash.
  EXPECT_THAT(out->Lines()[0], MatchesRegex(R"(\[DEBUG\] [^ ]+  \[.*logger_test\.cpp:[0-9]+\]:  still here)"
                                            "\n"));
}

TEST_F(LoggerTest, FileStageRecordsTheCallerFileAndLine) {
  auto out = std::make_shared<MemoryWriter>();
  logger::Init(out, "debug");
  // The Infof call has to stay on the very next line, or the expected number is wrong.
  const int line = __LINE__ + 1;
  logger::Infof("Server is running on {}", "127.0.0.1:9063");
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_THAT(out->Lines()[0],
              HasSubstr(fmt::format("  [{}:{}]:  Server is running on 127.0.0.1:9063\n", __FILE__, line)));
  EXPECT_THAT(out->Lines()[0], StartsWith("[INFO] "));
}

TEST_F(LoggerTest, EntriesAboveTheLevelAreDroppedBeforeFormatting) {
  auto out = std::make_shared<MemoryWriter>();
  logger::Init(out, "warn");
  int formatted = 0;
  logger::Debugf("x {}", Counted{&formatted});
  logger::Infof("x {}", Counted{&formatted});
  logger::Printf("x {}", Counted{&formatted});
  logger::Info("plain");
  // Zero shows that the level check comes before formatting: none of the three Counted arguments
  // was turned into text.
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(out->Calls(), 0);
  logger::Warnf("x {}", Counted{&formatted});
  logger::Errorf("x {}", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(out->Calls(), 2);
}

TEST_F(LoggerTest, PlainCallsNeverFormatAndBadFormatsDoNotThrow) {
  auto out = std::make_shared<MemoryWriter>();
  logger::Init(out, "debug");
  logger::Info("braces {} stay");
  // Two fields with one argument, then a number spec for a string. Neither can be rendered, so
  // each line must carry the raw format text and no exception may escape.
  EXPECT_NO_THROW(logger::Errorf("two {} {}", 1));
  EXPECT_NO_THROW(logger::Errorf("bad {:d}", "text"));
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith(":  braces {} stay\n"));
  EXPECT_THAT(lines[1], HasSubstr(":  two {} {}"));
  EXPECT_THAT(lines[2], HasSubstr(":  bad {:d}"));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStderrAndTheNextEntryIsTried) {
  auto out = std::make_shared<MemoryWriter>();
  logger::Init(out, "debug");
  out->FailWith("open /nowhere/x.log: no such file or directory");
  FdCapture err(2);
  logger::Info("lost");
  logger::Warn("lost too");
  out->FailWith("");
  logger::Info("kept");
  EXPECT_EQ(err.Take(),
            "Failed to write to log, open /nowhere/x.log: no such file or directory\n"
            "Failed to write to log, open /nowhere/x.log: no such file or directory\n");
  // Three calls but one line: each failed entry reached the writer once and was not tried again
  // after it recovered.
  EXPECT_EQ(out->Calls(), 3);
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_THAT(out->Lines()[0], EndsWith(":  kept\n"));
}

TEST_F(LoggerTest, LogOutputWritesStdoutAsIsThenLogsAtInfoFromItsOwnCall) {
  auto out = std::make_shared<MemoryWriter>();
  logger::Init(out, "debug");
  FdCapture stdoutCap(1);
  logger::LogOutput("Shutting down server...");
  logger::LogOutput("{} of {}\n", 3, 4);
  // The first text has no line feed and none is added, so the second follows it directly.
  EXPECT_EQ(stdoutCap.Take(), "Shutting down server...3 of 4\n");
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The caller is logger.h, not this test, because LogOutput makes the log call in its own body.
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\[INFO\] [^ ]+  \[[^ ]*src/logger/logger\.h:[0-9]+\]:  Shutting down server\.\.\.)"
                           "\n"));
  // One line feed comes from the text, the other from the file format.
  EXPECT_THAT(lines[1], EndsWith(":  3 of 4\n\n"));

  // Above the level the text still reaches standard output.
  logger::SetLevel(Level::Warn);
  // Take ended the first capture, so this part needs a new one.
  FdCapture again(1);
  logger::LogOutput("quiet");
  EXPECT_EQ(again.Take(), "quiet");
  EXPECT_EQ(out->Lines().size(), 2u);
}

TEST_F(LoggerTest, ConsoleStageWritesKeyValueLinesToItsOutput) {
  auto out = std::make_shared<MemoryWriter>();
  // Set before InitDefaultLog, which must keep this writer while it sets the level to info.
  logger::SetOutput(out);
  logger::InitDefaultLog();
  EXPECT_EQ(logger::GetLevel(), Level::Info);
  logger::Info("Server is running on 127.0.0.1:9063");
  logger::Warnf("{}", "plain_word");
  logger::Error("");
  logger::Debug("dropped at info");
  logger::Info("take token\n");
  // Text with spaces is quoted and a line feed inside it is escaped, so an entry stays on one
  // line. A single plain word goes unquoted, and an empty message drops the msg key.
  EXPECT_THAT(out->Lines(),
              ElementsAre("level=info msg=\"Server is running on 127.0.0.1:9063\"\n", "level=warning msg=plain_word\n",
                          "level=error\n", "level=info msg=\"take token\\n\"\n"));
}

TEST_F(LoggerTest, ConsoleStageGoesToStandardError) {
  FdCapture err(2);
  logger::InitDefaultLog();
  logger::Info("to stderr");
  EXPECT_EQ(err.Take(), "level=info msg=\"to stderr\"\n");
}

TEST_F(LoggerTest, ScopedCaptureRecordsEntriesAndRestoresTheConsoleStage) {
  {
    logger::ScopedCapture cap;
    logger::SetLevel(Level::Debug);
    const unsigned line = __LINE__ + 1;
    logger::Debugf("n={}", 5);
    logger::Error("e");
    EXPECT_THAT(cap.Messages(), ElementsAre("n=5", "e"));
    const auto entries = cap.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::Debug);
    ASSERT_TRUE(entries[0].caller.has_value());
    EXPECT_EQ(entries[0].caller->line, line);
    EXPECT_EQ(entries[0].caller->file, __FILE__);
  }
  // Leaving the block destroys cap, which must undo the Debug level as well as the redirected
  // output.
  EXPECT_EQ(logger::GetLevel(), Level::Info);
  FdCapture err(2);
  logger::Info("back");
  EXPECT_EQ(err.Take(), "level=info msg=back\n");
}

}  // namespace

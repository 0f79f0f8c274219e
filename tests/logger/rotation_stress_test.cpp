// The process logger and the rotating file together, under load and when the
// file cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "logger/file_rotator.h"
#include "logger/formatter.h"
#include "logger/logger.h"
#include "logger_test_support.h"

namespace {

using logger_test::FdCapture;
using logger_test::ReadFile;
using logger_test::TempDir;
using logger_test::WriteFile;

class RotationStressTest : public testing::Test {
 protected:
  void TearDown() override { logger::ResetToConsole(); }
  TempDir dir_;
};

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 100000;

constexpr int kCallLine = __LINE__ + 3;  // the Infof call below
void logLines(int t) {
  for (int n = 0; n < kLinesPerThread; ++n) {
    logger::Infof("t={} n={:06d}", t, n);
  }
}

TEST_F(RotationStressTest, ConcurrentLinesAreNeitherLostNorInterleavedAcrossRotations) {
  const std::string path = dir_ / "logs/tarvik.log";

  // The longest line this run can produce (nine fraction digits), so that
  // maxSize keeps the run to at most three rotations: nothing reaches copy 4
  // and nothing is deleted.
  logger::Entry sample{std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)),
                       logger::Level::Info,
                       "t=0 n=000000",
                       logger::Caller{__FILE__, static_cast<std::uint32_t>(kCallLine)},
                       {}};
  const std::int64_t longest = static_cast<std::int64_t>(logger::Formatter{}.Format(sample).size());
  const std::int64_t maxSize = longest * kThreads * kLinesPerThread / 4;

  logger::Init(logger::NewFileRotator(path, maxSize, std::chrono::hours(1)), "debug");
  std::latch start(kThreads);
  auto worker = [&](int t) {
    start.arrive_and_wait();
    logLines(t);
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  threads.clear();
  logger::ResetToConsole();

  // Oldest first: the highest copy down to 1, then the live file.
  std::vector<std::string> files;
  for (int i = 4; i >= 1; --i) {
    if (std::filesystem::exists(path + "." + std::to_string(i))) files.push_back(path + "." + std::to_string(i));
  }
  files.push_back(path);
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));
  ASSERT_GE(files.size(), 3u) << "the run should rotate at least twice";

  const std::string callerPart = fmt::format("  [{}:{}]:  t=", __FILE__, kCallLine);
  std::vector<int> next(kThreads, 0);
  long total = 0, bad = 0;
  for (const auto& f : files) {
    const std::string content = ReadFile(f);
    std::size_t pos = 0;
    while (pos < content.size()) {
      const std::size_t end = content.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << f << " ends without a line feed";
      const std::string_view line(content.data() + pos, end - pos);
      pos = end + 1;
      ++total;
      // "[INFO] <time>  [<file>:<line>]:  t=<t> n=<6 digits>"
      const std::size_t timeEnd = line.find(' ', 7);
      int t = -1, n = -1;
      const bool shaped = line.substr(0, 7) == "[INFO] " && timeEnd != std::string_view::npos &&
                          line.substr(timeEnd, callerPart.size()) == callerPart &&
                          line.size() == timeEnd + callerPart.size() + 1 + 3 + 6;
      if (shaped) {
        const char* p = line.data() + timeEnd + callerPart.size();
        std::from_chars(p, p + 1, t);
        if (std::string_view(p + 1, 3) == " n=") std::from_chars(p + 4, p + 10, n);
      }
      if (t < 0 || t >= kThreads || n < 0) {
        if (++bad <= 3) ADD_FAILURE() << "malformed line in " << f << ": " << line;
        continue;
      }
      if (n != next[t]) {
        if (++bad <= 3) ADD_FAILURE() << "thread " << t << ": expected n=" << next[t] << ", got " << n;
      }
      next[t] = n + 1;
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(total, long{kThreads} * kLinesPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
}

// The rotating file relies on never being entered by two threads at once; the
// kernel would keep whole appends apart even without the logger's lock, so
// this writer checks the exclusion itself.
class ExclusiveWriter : public logger::Writer {
 public:
  utils::Result<std::size_t> Write(std::string_view line) override {
    if (inside_.exchange(true)) overlaps_.fetch_add(1);
    std::this_thread::yield();
    ++lines_;  // unguarded on purpose: the logger's lock must protect it
    inside_.store(false);
    return line.size();
  }
  int overlaps() const { return overlaps_.load(); }
  long lines() const { return lines_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<int> overlaps_{0};
  long lines_ = 0;
};

TEST_F(RotationStressTest, OutputIsNeverEnteredByTwoThreadsAtOnce) {
  auto out = std::make_shared<ExclusiveWriter>();
  logger::Init(out, "info");
  constexpr int kLines = 20000;
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int n = 0; n < kLines; ++n) logger::Info("x");
      });
    }
  }
  logger::ResetToConsole();
  EXPECT_EQ(out->overlaps(), 0);
  EXPECT_EQ(out->lines(), long{kThreads} * kLines);
}

TEST_F(RotationStressTest, UnwritableLogReportsEachLostLineOnStderrAndCarriesOn) {
  WriteFile(dir_ / "plain", "not a directory");
  const std::string path = dir_ / "plain/logs/tarvik.log";
  FdCapture err(2);
  logger::Init(logger::NewFileRotator(path, 1000, std::chrono::hours(1)), "bogus");
  logger::Warn("first");
  logger::Error("second");
  const std::string why = "Failed to write to log, stat " + path + ": not a directory\n";
  // Two warnings about the level text, then the two lines: all lost.
  EXPECT_EQ(err.Take(), why + why + why + why);
  EXPECT_EQ(logger::GetLevel(), logger::Level::Warn);
}

}  // namespace

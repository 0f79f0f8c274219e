#include "logger/file_rotator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "logger_test_support.h"

namespace {

using namespace std::chrono;
using logger_test::ReadFile;
using logger_test::TempDir;
using logger_test::WriteFile;
namespace fs = std::filesystem;

constexpr std::int64_t kNever = INT64_MAX;
constexpr nanoseconds kLongAge = hours(24 * 365);

// A clock the test moves by hand; with tick set, every reading advances it.
struct FakeClock {
  std::shared_ptr<system_clock::time_point> t =
      std::make_shared<system_clock::time_point>(sys_days{year{2025} / 3 / 1} + hours(8));
  std::shared_ptr<nanoseconds> tick = std::make_shared<nanoseconds>(0);
  logger::FileRotator::Clock fn() const {
    return [t = t, tick = tick] {
      const auto now = *t;
      *t += duration_cast<system_clock::duration>(*tick);
      return now;
    };
  }
};

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void setMtime(const std::string& path, system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileRotatorTest : public testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }

  std::string log() const { return dir_ / "tarvik.log"; }
  std::string copy(int i) const { return log() + "." + std::to_string(i); }

  // Live file then copies 1, 2, ... as long as they exist ("-" for a gap up
  // to copy 5).
  std::vector<std::string> files() const {
    std::vector<std::string> out{fs::exists(log()) ? ReadFile(log()) : "-"};
    for (int i = 1; i <= 5; ++i) out.push_back(fs::exists(copy(i)) ? ReadFile(copy(i)) : "-");
    while (out.size() > 1 && out.back() == "-") out.pop_back();
    return out;
  }

  void writeAll(logger::FileRotator& w, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      auto n = w.Write(l);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      EXPECT_EQ(*n, l.size());
    }
  }

  TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FileRotatorTest, CreatesTheDirectoryAtConstructionAndTheFileAtTheFirstLine) {
  const std::string path = dir_ / "a/b/c/tarvik.log";
  auto w = logger::NewFileRotator(path, kNever, kLongAge);
  EXPECT_EQ(modeOf(dir_ / "a"), 0755);
  EXPECT_EQ(modeOf(dir_ / "a/b/c"), 0755);
  EXPECT_FALSE(fs::exists(path));

  writeAll(*w, {"one\n", "two\n"});
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  EXPECT_EQ(modeOf(path), 0666);
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedAndItsSizeCountsAtOnce) {
  WriteFile(log(), "0123456789");
  ASSERT_EQ(::chmod(log().c_str(), 0600), 0);
  auto w = logger::NewFileRotator(log(), 10, kLongAge);
  writeAll(*w, {"a\n"});  // exactly 10 bytes before it: not rotated
  EXPECT_EQ(files(), (std::vector<std::string>{"0123456789a\n"}));
  EXPECT_EQ(modeOf(log()), 0600);
  writeAll(*w, {"b\n"});
  EXPECT_EQ(files(), (std::vector<std::string>{"b\n", "0123456789a\n"}));
  EXPECT_EQ(modeOf(log()), 0666);  // created afresh by the rotation
}

struct SizeCase {
  const char* name;
  std::int64_t maxSize;
  std::vector<std::string> lines;
  std::vector<std::string> want;  // live, copy 1, copy 2, ...
};

TEST_F(FileRotatorTest, SizeLimit) {
  const SizeCase cases[] = {
      {"the line crossing the limit stays, the next rotates", 5, {"abc\n", "de\n", "f\n"}, {"f\n", "abc\nde\n"}},
      {"exactly the limit is not rotated", 4, {"abc\n", "d\n"}, {"abc\nd\n"}},
      {"zero rotates once the file holds a byte", 0, {"a\n", "b\n", "c\n"}, {"c\n", "b\n", "a\n"}},
      {"an empty live file is not rotated for size", 0, {"", "a\n", "b\n"}, {"b\n", "a\n"}},
      {"only four copies are kept", 0, {"1", "2", "3", "4", "5", "6", "7"}, {"7", "6", "5", "4", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    auto w = logger::NewFileRotator(log(), c.maxSize, kLongAge);
    writeAll(*w, c.lines);
    EXPECT_EQ(files(), c.want);
  }
}

struct CopiesCase {
  const char* name;
  std::set<int> present;
  std::vector<std::string> want;  // live, copy 1, ..., copy 5
};

TEST_F(FileRotatorTest, RotationMovesCopiesUpAndKeepsGaps) {
  const CopiesCase cases[] = {
      {"none", {}, {"N", "L"}},
      {"1 to 4: 4 deleted, the rest moved up", {1, 2, 3, 4}, {"N", "L", "c1", "c2", "c3"}},
      {"1 and 3: the gap moves up", {1, 3}, {"N", "L", "c1", "-", "c3"}},
      {"only 4: deleted", {4}, {"N", "L"}},
      {"5 and above are never touched", {2, 5}, {"N", "L", "-", "c2", "-", "c5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    WriteFile(log(), "L");
    for (int i : c.present) WriteFile(copy(i), "c" + std::to_string(i));
    auto w = logger::NewFileRotator(log(), 0, kLongAge);
    writeAll(*w, {"N"});
    EXPECT_EQ(files(), c.want);
  }
}

struct AgeCase {
  const char* name;
  nanoseconds maxAge;
  nanoseconds elapsed;  // since the file's start when the second line comes
  bool rotated;
};

TEST_F(FileRotatorTest, AgeLimitIsStrictAndCountsFromTheStart) {
  using V = std::vector<std::string>;
  const AgeCase cases[] = {
      {"exactly the age", hours(168), hours(168), false},
      {"one nanosecond past", hours(168), hours(168) + 1ns, true},
      {"age zero, no time passed", 0ns, 0ns, false},
      {"age zero, any time passed", 0ns, 1ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing file: its age counts from its creation at the first line.
    {
      fs::remove_all(dir_.path());
      FakeClock clock;
      auto w = logger::NewFileRotator(log(), kNever, c.maxAge, clock.fn());
      writeAll(*w, {"first\n"});
      *clock.t += duration_cast<system_clock::duration>(c.elapsed);
      writeAll(*w, {"second\n"});
      EXPECT_EQ(files(), (c.rotated ? V{"second\n", "first\n"} : V{"first\nsecond\n"}));
    }
    // An existing file: its age counts from its modification time, not from
    // when the writer opened it.
    {
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      FakeClock clock;
      WriteFile(log(), "old\n");
      setMtime(log(), *clock.t - duration_cast<system_clock::duration>(c.elapsed));
      auto w = logger::NewFileRotator(log(), kNever, c.maxAge, clock.fn());
      writeAll(*w, {"new\n"});
      EXPECT_EQ(files(), (c.rotated ? V{"new\n", "old\n"} : V{"old\nnew\n"}));
    }
  }
}

TEST_F(FileRotatorTest, AgeZeroRotatesBeforeEveryLineOnceTimeMoves) {
  FakeClock clock;
  *clock.tick = 1us;
  auto w = logger::NewFileRotator(log(), kNever, 0ns, clock.fn());
  writeAll(*w, {"a", "b", "c"});
  // Even the file created for the first line is already older than zero when
  // tested, so it leaves an empty copy behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"c", "b", "a", ""}));
}

TEST_F(FileRotatorTest, CloseThenWriteAppendsToTheSameFile) {
  auto w = logger::NewFileRotator(log(), kNever, kLongAge);
  EXPECT_TRUE(w->Close().ok());  // nothing open yet
  writeAll(*w, {"a\n"});
  EXPECT_TRUE(w->Close().ok());
  writeAll(*w, {"b\n"});
  EXPECT_EQ(files(), (std::vector<std::string>{"a\nb\n"}));
}

struct OpenFailureCase {
  const char* name;
  std::string path;
  std::string error;
};

TEST_F(FileRotatorTest, FailuresAreReportedOnEveryLine) {
  WriteFile(dir_ / "plain", "x");
  fs::create_directories(dir_ / "isdir");
  const std::string procPath = "/proc/tarvik-missing-" + std::to_string(::getpid()) + "/sub/t.log";
  const OpenFailureCase cases[] = {
      {"empty path", "", "open : no such file or directory"},
      {"a path component is a file", dir_ / "plain/sub/t.log",
       "stat " + (dir_ / "plain/sub/t.log") + ": not a directory"},
      {"the live path is a directory", dir_ / "isdir", "open " + (dir_ / "isdir") + ": is a directory"},
      {"the directory cannot be created", procPath, "open " + procPath + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = logger::NewFileRotator(c.path, kNever, kLongAge);
    for (int i = 0; i < 2; ++i) {
      auto n = w->Write("line\n");
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().Text(), c.error);
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "plain"), "x");
}

// Once a rotation has failed after closing the live file, the next line
// opens the live file again and retries the rotation instead of failing on
// the closed handle forever.
TEST_F(FileRotatorTest, FailedDeletionOfCopyFourIsRetriedFromAFreshOpen) {
  WriteFile(log(), "L\n");
  for (int i = 1; i <= 3; ++i) WriteFile(copy(i), "c" + std::to_string(i));
  fs::create_directories(copy(4) + "/busy");  // a non-empty directory cannot be removed
  auto w = logger::NewFileRotator(log(), 0, kLongAge);
  for (int i = 0; i < 2; ++i) {
    auto n = w->Write("lost\n");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Text(), "remove " + copy(4) + ": directory not empty");
    EXPECT_EQ(files(), (std::vector<std::string>{"L\n", "c1", "c2", "c3", ""}));
  }
  fs::remove_all(copy(4));
  writeAll(*w, {"kept\n"});
  EXPECT_EQ(files(), (std::vector<std::string>{"kept\n", "L\n", "c1", "c2", "c3"}));
}

// Deleting the live file under a running writer: lines keep going to the
// unlinked file (the writer never checks the path on a plain write) until the
// next rotation is due; that rotation fails to rename the missing file, and
// the line after it starts a new live file.
TEST_F(FileRotatorTest, LiveFileDeletedWhileRunning) {
  auto w = logger::NewFileRotator(log(), 3, kLongAge);
  writeAll(*w, {"ab\n"});
  ASSERT_EQ(::unlink(log().c_str()), 0);
  writeAll(*w, {"cd\n"});  // into the unlinked file
  EXPECT_FALSE(fs::exists(log()));
  auto n = w->Write("ef\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "rename " + log() + " " + copy(1) + ": no such file or directory");
  writeAll(*w, {"gh\n"});
  EXPECT_EQ(files(), (std::vector<std::string>{"gh\n"}));
}

}  // namespace

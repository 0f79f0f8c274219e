#include "resolver/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "resolver/fake_tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_systemd::FakeTool;
using testing_systemd::ScopedPath;
using testing_systemd::WriteFile;

const std::string kNotFound = R"(exec: "systemd-resolve": executable file not found in $PATH)";

void MakeTool(const fs::path& dir, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(dir);
  WriteFile(dir / "systemd-resolve", "#!/bin/sh\n");
  fs::permissions(dir / "systemd-resolve", perms);
}

// Restores the working directory when done.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(LookPath, FirstDirectoryWithAnExecutableRegularFileWins) {
  FakeTool box;
  const fs::path d = box.Dir();
  fs::create_directories(d / "a" / "systemd-resolve");                // a directory: skipped
  MakeTool(d / "b", fs::perms::owner_read | fs::perms::owner_write);  // not executable: skipped
  MakeTool(d / "c");
  MakeTool(d / "e");
  ScopedPath path((d / "missing").string() + ":" + (d / "a").string() + ":" + (d / "b").string() + ":" +
                  (d / "c").string() + ":" + (d / "e").string());
  auto got = resolver::LookPath("systemd-resolve");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (d / "c" / "systemd-resolve").string());
}

TEST(LookPath, NotFound) {
  FakeTool box;
  fs::remove(box.Tool());
  for (std::string value : {box.Bin().string(), std::string(), std::string("/nonexistent:/also-not")}) {
    ScopedPath path(value);
    auto got = resolver::LookPath("systemd-resolve");
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.error().Text(), kNotFound);
  }
}

TEST(LookPath, RefusesAHitThroughARelativeEntry) {
  FakeTool box;
  const fs::path rel = fs::relative(box.Bin(), fs::current_path());
  ASSERT_TRUE(rel.is_relative());
  ScopedPath path(rel.string() + ":/usr/bin:/bin");
  auto got = resolver::LookPath("systemd-resolve");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), HasSubstr("relative"));
  EXPECT_THAT(got.error().Text(), HasSubstr(rel.string() + "/systemd-resolve"));
}

TEST(LookPath, EmptyEntryIsTheWorkingDirectoryAndIsRefused) {
  FakeTool box;
  ScopedCwd cwd(box.Bin());
  for (std::string value : {std::string(":/usr/bin"), std::string("/nonexistent::/usr/bin"),
                            std::string("/nonexistent:"), std::string(".")}) {
    ScopedPath path(value);
    auto got = resolver::LookPath("systemd-resolve");
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_THAT(got.error().Text(), HasSubstr("relative")) << value;
  }
  // An absolute entry before the empty one still wins.
  ScopedPath path(box.Bin().string() + "::");
  auto got = resolver::LookPath("systemd-resolve");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, box.Tool().string());
}

TEST(Child, WaitReportsExitStatusAndSignal) {
  struct Case {
    std::string ending;
    std::string want;  // empty: success
  };
  FakeTool box;
  for (const auto& c : {Case{"exit 0", ""}, Case{"exit 1", "exit status 1"}, Case{"exit 255", "exit status 255"},
                        Case{"kill -KILL $$", "signal: killed"}, Case{"kill -TERM $$", "signal: terminated"},
                        Case{"kill -INT $$", "signal: interrupt"}, Case{"kill -PIPE $$", "signal: broken pipe"}}) {
    box.Set("", c.ending);
    auto child = resolver::Child::Start({"systemd-resolve", "--statistics"});
    ASSERT_TRUE(child.ok()) << child.error().Text();
    auto waited = child->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(waited.ok()) << waited.error().Text();
    } else {
      ASSERT_FALSE(waited.ok()) << c.ending;
      EXPECT_EQ(waited.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(testing_systemd::NoChildren());
}

// A wait with a deadline reports an ending as the plain wait does; at the
// deadline it leaves the child running for Kill, which ends and reaps it.
TEST(Child, WaitUntilADeadlineThenKill) {
  using Clock = std::chrono::steady_clock;
  FakeTool box;
  const auto fds = testing_systemd::OpenFds();
  box.Set("", "exit 3");
  auto ends = resolver::Child::Start({"systemd-resolve"});
  ASSERT_TRUE(ends.ok()) << ends.error().Text();
  auto waited = ends->Wait(Clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Text(), "exit status 3");

  box.SetHang("", true);
  auto hangs = resolver::Child::Start({"systemd-resolve"});
  ASSERT_TRUE(hangs.ok()) << hangs.error().Text();
  const pid_t pid = hangs->Pid();
  const auto start = Clock::now();
  waited = hangs->Wait(start + std::chrono::milliseconds(300));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, utils::ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(::kill(pid, 0), 0) << "the child is not the wait's to end";
  hangs->Kill();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(testing_systemd::NoChildren());
  hangs->CloseStdout();
  ends->CloseStdout();
  EXPECT_EQ(testing_systemd::OpenFds(), fds);
}

// Each run's output reaches its own pipe, whichever descriptor numbers the
// pipes get: a run started while an earlier run's pipe is open gets other
// numbers, and one started after both are closed gets freed numbers back.
TEST(Child, EachRunWritesToItsOwnPipe) {
  FakeTool box;
  box.Set("", "exit 0", "echo \"$1\"");
  const auto fds = testing_systemd::OpenFds();
  auto readAll = [](resolver::Child& child) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child.Stdout(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  auto first = resolver::Child::Start({"systemd-resolve", "first"});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = resolver::Child::Start({"systemd-resolve", "second"});
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(first->Stdout(), second->Stdout());
  EXPECT_EQ(readAll(*second), "second\n");
  EXPECT_EQ(readAll(*first), "first\n");
  for (auto* child : {&*first, &*second}) {
    child->CloseStdout();
    auto waited = child->Wait();
    EXPECT_TRUE(waited.ok()) << waited.error().Text();
  }
  for (const char* name : {"third", "fourth"}) {
    auto again = resolver::Child::Start({"systemd-resolve", name});
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(readAll(*again), std::string(name) + "\n");
    again->CloseStdout();
    auto waited = again->Wait();
    EXPECT_TRUE(waited.ok()) << waited.error().Text();
  }
  EXPECT_TRUE(testing_systemd::NoChildren());
  EXPECT_EQ(testing_systemd::OpenFds(), fds);
}

// The tool gets the signal state posix_spawn gives a program when told to
// set every signal to its default and to empty the mask, whatever the
// starting thread ignores or blocks. The script execs the reader, so what is
// read is the state the program was started with, not the shell's own, which
// blocks every signal while the shell waits for a child.
TEST(Child, SignalStateIsPosixSpawnsWithDefaultsAndEmptyMask) {
  FakeTool box;
  const std::string out = (box.Dir() / "sig.").string();
  box.Set("", "exit 0", "exec /bin/grep -E '^Sig(Blk|Ign|Cgt)' /proc/self/status > '" + out + "'\"$1\"");
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block;
  sigset_t oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  ::sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto ours = resolver::Child::Start({"systemd-resolve", "ours"});
  ASSERT_TRUE(ours.ok()) << ours.error().Text();
  auto waited = ours->Wait();
  EXPECT_TRUE(waited.ok()) << waited.error().Text();

  posix_spawnattr_t attr;
  ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string name = "systemd-resolve";
  std::string which = "reference";
  char* args[] = {name.data(), which.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, box.Tool().c_str(), nullptr, &attr, args, environ), 0);
  ::posix_spawnattr_destroy(&attr);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  const std::string got = testing_systemd::ReadFile(out + "ours");
  EXPECT_THAT(got, HasSubstr("SigBlk:\t0000000000000000"));
  EXPECT_EQ(got, testing_systemd::ReadFile(out + "reference"));
}

TEST(Child, DestructorClosesThePipeAndReapsAWriter) {
  // A tool that writes far more than a pipe holds and is never read must not
  // block the owner going away.
  FakeTool box;
  box.Set(std::string(1 << 20, 'x'), "exit 0");
  auto fds = testing_systemd::OpenFds();
  {
    auto child = resolver::Child::Start({"systemd-resolve"});
    ASSERT_TRUE(child.ok()) << child.error().Text();
  }
  EXPECT_TRUE(testing_systemd::NoChildren());
  EXPECT_EQ(testing_systemd::OpenFds(), fds);
}

}  // namespace

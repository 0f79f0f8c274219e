#include "resolver/command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/capture.h"
#include "resolver/fake_tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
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
  resolver::Reaper reaper;
  struct Case {
    std::string ending;
    std::string want;  // empty: success
  };
  FakeTool box;
  for (const auto& c : {Case{"exit 0", ""}, Case{"exit 1", "exit status 1"}, Case{"exit 255", "exit status 255"},
                        Case{"kill -KILL $$", "signal: killed"}, Case{"kill -TERM $$", "signal: terminated"},
                        Case{"kill -INT $$", "signal: interrupt"}, Case{"kill -PIPE $$", "signal: broken pipe"}}) {
    box.Set("", c.ending);
    auto child = resolver::Child::Start({"systemd-resolve", "--statistics"}, reaper);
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
  resolver::Reaper reaper;
  using Clock = std::chrono::steady_clock;
  FakeTool box;
  const auto fds = testing_systemd::OpenFds();
  box.Set("", "exit 3");
  auto ends = resolver::Child::Start({"systemd-resolve"}, reaper);
  ASSERT_TRUE(ends.ok()) << ends.error().Text();
  auto waited = ends->Wait(Clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Text(), "exit status 3");

  box.SetHang("", true);
  auto hangs = resolver::Child::Start({"systemd-resolve"}, reaper);
  ASSERT_TRUE(hangs.ok()) << hangs.error().Text();
  const pid_t pid = hangs->Pid();
  const auto start = Clock::now();
  waited = hangs->Wait(start + std::chrono::milliseconds(300));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, utils::ErrorKind::DeadlineExceeded);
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
  resolver::Reaper reaper;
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
  auto first = resolver::Child::Start({"systemd-resolve", "first"}, reaper);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = resolver::Child::Start({"systemd-resolve", "second"}, reaper);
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
    auto again = resolver::Child::Start({"systemd-resolve", name}, reaper);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(readAll(*again), std::string(name) + "\n");
    again->CloseStdout();
    auto waited = again->Wait();
    EXPECT_TRUE(waited.ok()) << waited.error().Text();
  }
  EXPECT_TRUE(testing_systemd::NoChildren());
  EXPECT_EQ(testing_systemd::OpenFds(), fds);
}

// The Sig* masks of /proc/self/status of a program as it was started.
struct SignalState {
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
  std::uint64_t caught = 0;
};

SignalState ParseSignalState(const std::string& lines) {
  SignalState state;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::uint64_t mask = std::stoull(line.substr(colon + 1), nullptr, 16);
    if (name == "SigBlk") state.blocked = mask;
    if (name == "SigIgn") state.ignored = mask;
    if (name == "SigCgt") state.caught = mask;
  }
  return state;
}

// The tool as started by Child, and the same program started by the C
// library's posix_spawn told to set every signal to its default and to empty
// the mask, both from the calling thread's present state. The script execs
// the reader, so what is read is the state the program was started with, not
// the shell's own, which blocks every signal while the shell waits for a
// child.
struct SignalStates {
  SignalState ours;
  SignalState reference;
  std::string oursText;  // for the failure messages
  std::string referenceText;
};
SignalStates SignalStateOfBoth(FakeTool& box) {
  resolver::Reaper reaper;
  const std::string out = (box.Dir() / "sig.").string();
  box.Set("", "exit 0", "exec /bin/grep -E '^Sig(Blk|Ign|Cgt)' /proc/self/status > '" + out + "'\"$1\"");
  auto ours = resolver::Child::Start({"systemd-resolve", "ours"}, reaper);
  EXPECT_TRUE(ours.ok()) << ours.error().Text();
  if (ours.ok()) {
    EXPECT_TRUE(ours->Wait().ok());
  }

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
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
  EXPECT_EQ(::posix_spawn(&pid, box.Tool().c_str(), nullptr, &attr, args, environ), 0);
  ::posix_spawnattr_destroy(&attr);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  SignalStates got;
  got.oursText = testing_systemd::ReadFile(out + "ours");
  got.referenceText = testing_systemd::ReadFile(out + "reference");
  got.ours = ParseSignalState(got.oursText);
  got.reference = ParseSignalState(got.referenceText);
  return got;
}

// The C library's own signals, which its posix_spawn's caller cannot name.
std::uint64_t ReservedSignals() {
  std::uint64_t mask = 0;
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) mask |= std::uint64_t{1} << (sig - 1);
  return mask;
}

// The tool's signal state is held to what the running C library's own
// posix_spawn gives: nothing blocked, nothing ignored that posix_spawn would
// leave at its default, and every signal posix_spawn can be told to reset
// just as it leaves it. The C library's own signals, which it handles as its
// version decides (glibc 2.36 ignores them in every child, 2.41 where the
// caller ignores them), are at their default in the tool whatever the caller
// has.
void ExpectHeldToPosixSpawn(const SignalStates& got) {
  SCOPED_TRACE("ours:\n" + got.oursText + "posix_spawn's:\n" + got.referenceText);
  // As /proc writes them, so that a failure names the signals' bits.
  auto hex = [](std::uint64_t mask) {
    std::ostringstream out;
    out << std::hex << std::setw(16) << std::setfill('0') << mask;
    return out.str();
  };
  const std::uint64_t reserved = ReservedSignals();
  const SignalState& ours = got.ours;
  const SignalState& ref = got.reference;
  EXPECT_EQ(hex(ours.blocked), hex(0));
  EXPECT_EQ(hex(ours.blocked & ~ref.blocked), hex(0)) << "blocked where posix_spawn would not";
  EXPECT_EQ(hex(ours.ignored & ~ref.ignored), hex(0)) << "ignored where posix_spawn would not";
  EXPECT_EQ(hex(ours.ignored & ~reserved), hex(ref.ignored & ~reserved));
  EXPECT_EQ(hex(ours.ignored & reserved), hex(0)) << "the C library's own signals left ignored";
  EXPECT_EQ(hex(ours.caught), hex(ref.caught));
}

// Sets the C library's own signals as its sigaction refuses to, and puts
// them back when done.
class ScopedReservedSignals {
 public:
  explicit ScopedReservedSignals(sighandler_t handler) {
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
      KernelAction act{};
      act.handler = handler;
      KernelAction old{};
      if (::syscall(SYS_rt_sigaction, sig, &act, &old, sizeof act.mask) == 0) saved_.emplace_back(sig, old);
    }
  }
  ~ScopedReservedSignals() {
    for (const auto& [sig, old] : saved_) ::syscall(SYS_rt_sigaction, sig, &old, nullptr, sizeof old.mask);
  }
  ScopedReservedSignals(const ScopedReservedSignals&) = delete;
  ScopedReservedSignals& operator=(const ScopedReservedSignals&) = delete;

 private:
  // The kernel's struct sigaction, which the C library's is not.
  struct KernelAction {
    sighandler_t handler;
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  };
  std::vector<std::pair<int, KernelAction>> saved_;
};

// The tool gets the signal state posix_spawn gives a program when told to
// set every signal to its default and to empty the mask, whatever the
// starting thread ignores or blocks.
TEST(Child, SignalStateIsPosixSpawnsWithDefaultsAndEmptyMask) {
  FakeTool box;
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

  const SignalStates got = SignalStateOfBoth(box);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(got.reference.ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << got.referenceText;
  ExpectHeldToPosixSpawn(got);
}

void OnSignal(int) {}

// The child resets what this process ignores or handles and what the
// starting thread blocks, for every signal, the real-time ones and the C
// library's own included, and the thread's own mask is as it was once Start
// returns.
TEST(Child, EverySignalArrivesAsPosixSpawnLeavesIt) {
  struct Case {
    const char* name;
    sighandler_t handler;  // set on every signal of `catchable`
    bool blockAll;
    bool reservedIgnored;  // the C library's own signals ignored too
  };
  // SIGCHLD is left alone: ignoring it would have the kernel reap the children.
  std::vector<int> catchable;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD && (sig < __SIGRTMIN || sig >= SIGRTMIN)) {
      catchable.push_back(sig);
    }
  }
  FakeTool box;
  for (const auto& c :
       {Case{"every signal ignored", SIG_IGN, false, false}, Case{"every signal handled", OnSignal, false, false},
        Case{"every signal blocked", SIG_DFL, true, false},
        Case{"the C library's own signals ignored as well", SIG_IGN, false, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedReservedSignals> reserved;
    if (c.reservedIgnored) reserved.emplace(SIG_IGN);
    std::vector<std::pair<int, struct sigaction>> saved;
    for (int sig : catchable) {
      struct sigaction act {};
      struct sigaction old {};
      act.sa_handler = c.handler;
      if (c.handler != SIG_DFL && ::sigaction(sig, &act, &old) == 0) saved.emplace_back(sig, old);
    }
    sigset_t mask;
    sigset_t before;
    ::sigemptyset(&mask);
    if (c.blockAll) ::sigfillset(&mask);
    ::sigaddset(&mask, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &mask, &before);
    sigset_t during;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &during);

    const SignalStates got = SignalStateOfBoth(box);

    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, &before, &after);
    for (const auto& [sig, old] : saved) ::sigaction(sig, &old, nullptr);
    reserved.reset();
    ExpectHeldToPosixSpawn(got);
    for (int sig = 1; sig < NSIG; ++sig) {
      EXPECT_EQ(::sigismember(&after, sig), ::sigismember(&during, sig)) << "signal " << sig << " in the thread's mask";
    }
  }
  EXPECT_TRUE(testing_systemd::NoChildren());
}

// A program that cannot be executed is reported with the exec's own errno,
// as the caller's failure to start it, and the child that tried is reaped.
TEST(Child, ExecFailureIsReportedWithItsErrno) {
  resolver::Reaper reaper;
  FakeTool box;
  const fs::path interp = box.Dir() / "interp";
  WriteFile(interp, "not executable\n");
  fs::permissions(interp, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::string content;
    std::string argument;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {"not a program", std::string("\x01\x02\x03garbage", 10), "", ENOEXEC, "exec format error"},
      {"missing interpreter", "#!/nonexistent/interpreter\n", "", ENOENT, "no such file or directory"},
      {"interpreter without execute permission", "#!" + interp.string() + "\n", "", EACCES, "permission denied"},
      {"argument longer than the kernel takes", "#!/bin/sh\n", std::string(256 * 1024, 'a'), E2BIG,
       "argument list too long"},
  };
  const auto fds = testing_systemd::OpenFds();
  sigset_t mask;
  sigset_t before;
  ::sigemptyset(&mask);
  ::sigaddset(&mask, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &mask, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(box.Tool(), c.content);
    fs::permissions(box.Tool(), fs::perms::owner_all);
    auto child = resolver::Child::Start({"systemd-resolve", c.argument}, reaper);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().Text(), "exec: \"" + box.Tool().string() + "\": " + c.text);
    EXPECT_EQ(child.error().code, c.err);
    EXPECT_TRUE(testing_systemd::NoChildren());
    EXPECT_EQ(testing_systemd::OpenFds(), fds);
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(::sigismember(&now, SIGUSR2), 1) << "the thread's mask was not put back";
    EXPECT_EQ(::sigismember(&now, SIGTERM), ::sigismember(&before, SIGTERM));
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Where this process has its standard streams closed, the pipe takes their
// numbers: the write end can be 1 or 2 (the read end, made first, takes the
// lowest free number, so the write end is never 0). The tool must still
// write to the pipe and read and write the null device.
TEST(Child, PipeOnAStandardDescriptorNumber) {
  resolver::Reaper reaper;
  struct Case {
    std::vector<int> closed;
    int readEnd;
  };
  FakeTool box;
  box.Set("out\n", "exit 0",
          "for fd in 0 2; do echo \"$fd $(/bin/readlink /proc/$$/fd/$fd) $(/bin/grep ^flags /proc/$$/fdinfo/$fd)\"; "
          "done");
  const std::string want =
      "0 /dev/null flags:\t0100000\n"  // O_RDONLY|O_LARGEFILE
      "2 /dev/null flags:\t0100001\n"  // O_WRONLY|O_LARGEFILE
      "out\n";
  for (const auto& c : {Case{{0, 1}, 0}, Case{{1, 2}, 1}, Case{{0, 2}, 0}}) {
    SCOPED_TRACE("closed " + std::to_string(c.closed[0]) + " and " + std::to_string(c.closed[1]));
    // Nothing may be printed while the streams are away: results are kept
    // until they are back.
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    for (int fd : c.closed) ::close(fd);
    std::string out;
    int readEnd = -1;
    bool started = false;
    bool succeeded = false;
    {
      auto child = resolver::Child::Start({"systemd-resolve"}, reaper);
      if (child.ok()) {
        started = true;
        readEnd = child->Stdout();
        char buf[256];
        ssize_t n;
        while ((n = ::read(child->Stdout(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        child->CloseStdout();
        succeeded = child->Wait().ok();
      }
    }
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(readEnd, c.readEnd) << "the write end was not where the case meant it";
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(out, want);
  }
}

// Descriptors of this process that are not close-on-exec, just above 2 and
// at the top of the descriptor table, stay out of the tool.
TEST(Child, NoDescriptorAboveTwoReachesTheTool) {
  resolver::Reaper reaper;
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // neither end close-on-exec
  // The shell reading the script keeps it at 10 or above: stay off those.
  const int low = ::fcntl(null, F_DUPFD, 3);
  const int high = ::fcntl(null, F_DUPFD, static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20) - 1));
  ASSERT_GE(low, 3);
  ASSERT_LT(low, 10);
  ASSERT_GE(high, 100);
  std::vector<int> open = {low, high, ends[0], ends[1]};
  std::string check;
  for (int fd : open) check += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo " + std::to_string(fd) + "\n";
  FakeTool box;
  box.Set("", "exit 0", check);
  auto child = resolver::Child::Start({"systemd-resolve"}, reaper);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(child->Stdout(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(child->Wait().ok());
  EXPECT_EQ(out, "") << "descriptors that reached the tool";
  for (int fd : {null, low, high, ends[0], ends[1]}) ::close(fd);
}

// Keeps an ended process from its parent for a while: a traced process,
// once ended, can be reaped by its parent only after its tracer has seen it
// end or has gone. The tracer is a forked helper, which lets go when told to
// or after 30 s, so that a wait that does not give up shows as a failure.
class ReapHolder {
 public:
  explicit ReapHolder(pid_t target) {
    int told[2];
    int answer[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return;
    helper_ = ::fork();
    if (helper_ == 0) {
      ::close(told[1]);
      ::close(answer[0]);
      char ok = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
      ssize_t ignored = ::write(answer[1], &ok, 1);
      pollfd p{told[0], POLLIN, 0};
      ignored += ::poll(&p, 1, 30000);
      ::_exit(ignored > 0 ? 0 : 1);
    }
    ::close(told[0]);
    ::close(answer[1]);
    tell_ = told[1];
    char ok = 'n';
    holding_ = helper_ > 0 && ::read(answer[0], &ok, 1) == 1 && ok == 'y';
    ::close(answer[0]);
  }
  ~ReapHolder() { Release(); }
  ReapHolder(const ReapHolder&) = delete;
  ReapHolder& operator=(const ReapHolder&) = delete;

  bool Holding() const { return holding_; }
  void Release() {
    if (tell_ >= 0) ::close(tell_);
    tell_ = -1;
    if (helper_ > 0) ::waitpid(helper_, nullptr, 0);
    helper_ = -1;
  }

 private:
  pid_t helper_ = -1;
  int tell_ = -1;
  bool holding_ = false;
};

// A killed child that cannot be reaped within the kill's wait (traced here;
// in uninterruptible sleep in the field) does not hold its owner: Kill, or
// the destructor, hands it to the reaper with one warning and returns, and
// the reaper reaps it without waiting once it can be.
TEST(Child, KilledChildNotReapedInTimeIsLeftToTheReaper) {
  using namespace std::chrono_literals;
  logger::ScopedCapture capture;
  FakeTool box;
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "Kill");
    capture.Clear();
    resolver::Reaper reaper(200ms);
    box.SetHang("");
    pid_t pid = -1;
    std::optional<ReapHolder> holder;
    {
      auto child = resolver::Child::Start({"systemd-resolve"}, reaper);
      ASSERT_TRUE(child.ok()) << child.error().Text();
      pid = child->Pid();
      holder.emplace(pid);
      if (!holder->Holding()) GTEST_SKIP() << "this process may not trace its children here";
      if (!destroy) {
        child->Kill();
        EXPECT_EQ(child->Pid(), -1);
      }
    }
    // Ended, as the kill meant, but not reaped.
    const std::string stat = testing_systemd::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_THAT(stat, HasSubstr(") Z ")) << stat;
    EXPECT_THAT(capture.Messages(), ElementsAre("Process " + std::to_string(pid) +
                                                " was still not reaped 200ms after SIGKILL; it is left to be reaped "
                                                "once it has ended"));
    EXPECT_EQ(reaper.Collect(), 1u);
    holder->Release();
    std::size_t left = 1;
    for (auto until = std::chrono::steady_clock::now() + 10s; left != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      left = reaper.Collect();
    }
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(testing_systemd::NoChildren());
  }
}

TEST(Child, DestructorClosesThePipeAndReapsAWriter) {
  resolver::Reaper reaper;
  // A tool that writes far more than a pipe holds and is never read must not
  // block the owner going away.
  FakeTool box;
  box.Set(std::string(1 << 20, 'x'), "exit 0");
  auto fds = testing_systemd::OpenFds();
  {
    auto child = resolver::Child::Start({"systemd-resolve"}, reaper);
    ASSERT_TRUE(child.ok()) << child.error().Text();
  }
  EXPECT_TRUE(testing_systemd::NoChildren());
  EXPECT_EQ(testing_systemd::OpenFds(), fds);
}

}  // namespace

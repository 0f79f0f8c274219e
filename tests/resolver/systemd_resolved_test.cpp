#include "resolver/systemd_resolved.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/capture.h"
#include "resolver/fake_tool.h"
#include "resolver/source_select.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using resolver::Stats;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testing_systemd::FakeTool;
using testing_systemd::NoChildren;
using testing_systemd::OpenFds;
using testing_systemd::ReadFile;
using testing_systemd::ScopedPath;

const std::string kGet = "Failed to get systemd-resolved stats: ";
const std::string kParse = "Failed to parse systemd-resolved stats: ";

// Every test checks that the call left no child and no descriptor behind and
// that everything it logged was at level error.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdsBefore_ = OpenFds();
    ASSERT_TRUE(NoChildren());
  }
  void TearDown() override {
    EXPECT_EQ(OpenFds(), fdsBefore_) << "descriptor leaked";
    EXPECT_TRUE(NoChildren()) << "child left behind";
    for (const auto& e : capture_.Entries()) EXPECT_EQ(e.level, logger::Level::Error) << e.message;
  }
  std::vector<std::string> Logged() const { return capture_.Messages(); }

  logger::ScopedCapture capture_;
  FakeTool tool_;

 private:
  std::set<int> fdsBefore_;
};

struct OutputCase {
  const char* name;
  std::string output;
  int exitStatus;
  Stats want;
  std::vector<std::string> logs;
};

// A line longer than the reader takes, then far more than a pipe holds: a
// tool printing this is still writing when the reader gives up on the line.
const std::string kOverlongLine(70000, 'x');
std::string MoreThanAPipeHolds() {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "Cache Hits: " + std::to_string(i) + "\n";  // ~1.8 MB
  return many;
}

// A tool that prints a new name on every line: the first 1024 names are
// kept, and then only a name already kept takes a new value.
std::pair<std::string, Stats> EndlessNames() {
  std::string output;
  Stats kept;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "N" + std::to_string(i) + "x";
    output += name + ": 1\n";
    if (i < 1024) kept[name] = 1;
  }
  output += "N7x: 8\nN2000x: 8\n";
  kept["N7x"] = 8;
  return {output, kept};
}

std::vector<OutputCase> OutputCases() {
  const std::string& big = kOverlongLine;
  const std::string many = MoreThanAPipeHolds();
  const auto [endless, endlessKept] = EndlessNames();
  return {
      {"a new name on every line", endless, 0, endlessKept, {}},
      {"nothing printed", "", 0, {}, {}},
      {"two statistics then exit 1",
       "Current Transactions: 2\nTotal Transactions: 1874\n",
       1,
       {{"Current Transactions", 2}, {"Total Transactions", 1874}},
       {kGet + "exit status 1"}},
      {"indented, and without space after the colon",
       "  Cache Hits: 1201\nCache Misses:823\n",
       0,
       {{"Cache Hits", 1201}, {"Cache Misses", 823}},
       {}},
      {"two spaces or a tab after the colon: ignored", "  Cache Hits:  1201\n  Cache Misses:\t9\n", 0, {}, {}},
      {"value with a trailing word is refused",
       "Cache Hits: 12 entries\n",
       0,
       {},
       {kParse + R"(parsing "12 entries": invalid syntax)"}},
      {"value ends at the second colon", "Uptime: 12:30\n", 0, {{"Uptime", 12}}, {}},
      {"key from the start of the line", "Top10 Hits: 5\n", 0, {{"Top10 Hits", 5}}, {}},
      {"twenty nines", "Cache Hits: 99999999999999999999\n", 0, {{"Cache Hits", 1e20}}, {}},
      {"out of range",
       "Cache Hits: 1e400\nCache Misses: 3\n",
       0,
       {{"Cache Misses", 3}},
       {kParse + R"(parsing "1e400": value out of range)"}},
      {"same name twice: the last wins", "Cache Hits: 1\nCache Hits: 2\n", 0, {{"Cache Hits", 2}}, {}},
      {"headings, empty lines and words ignored", "Transactions\n\nMode: enabled\nDNSSEC Verdicts\n", 0, {}, {}},
      {"70000-byte line in the middle", "Secure: 1\n" + big + "\nBogus: 2\n", 0, {{"Secure", 1}}, {}},
      {"70000-byte line before more than a pipe holds", "Secure: 1\n" + big + "\n" + many, 0, {{"Secure", 1}}, {}},
      {"more output than a pipe holds", many, 0, {{"Cache Hits", 99999}}, {}},
      {"CRLF line ends and a last line without LF",
       "Secure: 1\r\nInsecure: 2\r\nBogus: 3",
       0,
       {{"Secure", 1}, {"Insecure", 2}, {"Bogus", 3}},
       {}},
      {"binary junk around statistics",
       std::string("\x00\x01\x02\xff\xfe junk\n\x7f\x80:\x81\nSecure: 4\n\xc3\x28: 1\n", 32),
       0,
       {{"Secure", 4}},
       {}},
      {"invalid UTF-8 passes into the key",
       "\xff\xfe"
       "Cache Hits: 5\n",
       0,
       {{"\xff\xfe"
         "Cache Hits",
         5}},
       {}},
      {"NUL in the value is refused and quoted",
       std::string("Cache Hits: 5\0\n", 15),
       0,
       {},
       {kParse + R"(parsing "5\x00": invalid syntax)"}},
      {"parse messages come before the exit message",
       "Cache Hits: x1\nCache Hits: 1 2\nSecure: 7\n",
       3,
       {{"Secure", 7}},
       {kParse + R"(parsing "1 2": invalid syntax)", kGet + "exit status 3"}},
  };
}

// A run outside any scrape, or one inside a scrape whose deadline is far off:
// a tool that ends in time reads the same either way.
Stats GetWithin(std::optional<Clock::duration> limit) {
  if (!limit) return resolver::GetSystemdResolvedStats();
  resolver::Scrape scrape;
  scrape.deadline = Clock::now() + *limit;
  return resolver::ToolStatsSource().Get(scrape);
}

TEST_F(ReaderTest, OutputTable) {
  for (std::optional<Clock::duration> limit : {std::optional<Clock::duration>(), std::optional<Clock::duration>(60s)}) {
    for (const auto& c : OutputCases()) {
      capture_.Clear();
      tool_.SetExit(c.output, c.exitStatus);
      Stats got = GetWithin(limit);
      EXPECT_THAT(got, UnorderedElementsAreArray(c.want.begin(), c.want.end()))
          << c.name << (limit ? ", deadline" : "");
      EXPECT_THAT(Logged(), ElementsAreArray(c.logs)) << c.name << (limit ? ", deadline" : "");
    }
  }
}

// With a one-process tool, closing the pipe after the overlong line instead of
// draining it would kill the tool with SIGPIPE ("signal: broken pipe") and
// hide whether the tool itself succeeded.
TEST_F(ReaderTest, OverlongLineIsDrainedSoTheToolsOwnStatusIsReported) {
  const std::string output = "Secure: 1\n" + kOverlongLine + "\n" + MoreThanAPipeHolds();
  struct Case {
    int status;
    std::vector<std::string> logs;
  };
  for (std::optional<Clock::duration> limit : {std::optional<Clock::duration>(), std::optional<Clock::duration>(60s)}) {
    for (const auto& c : {Case{0, {}}, Case{3, {kGet + "exit status 3"}}}) {
      capture_.Clear();
      tool_.SetExitOneProcess(output, c.status);
      EXPECT_THAT(GetWithin(limit), UnorderedElementsAreArray(Stats{{"Secure", 1}})) << c.status;
      EXPECT_THAT(Logged(), ElementsAreArray(c.logs)) << c.status;
    }
  }
  EXPECT_EQ(tool_.Runs(), 4);
}

// A run still going at the scrape's deadline is killed there and reaped,
// whether it holds its output open or has closed it and just does not end;
// what it printed is dropped with it. The fixture checks that no child and
// no descriptor is left behind.
TEST_F(ReaderTest, ToolStillRunningAtTheDeadlineIsKilledAndReaped) {
  const std::string killed =
      kGet + "timed out: systemd-resolve was still running at the scrape's deadline, killed after ";
  for (bool closeOutput : {false, true}) {
    SCOPED_TRACE(closeOutput ? "output closed" : "output open");
    capture_.Clear();
    tool_.SetHang("Secure: 1\nBogus: 2\n", closeOutput);
    const auto start = Clock::now();
    resolver::Scrape scrape;
    scrape.deadline = start + 500ms;
    const Stats got = resolver::ToolStatsSource().Get(scrape);
    const auto took = Clock::now() - start;
    EXPECT_THAT(got, IsEmpty());
    EXPECT_GE(took, 500ms) << "killed before its deadline";
    EXPECT_LT(took, 10s) << "the deadline did not end the wait";
    ASSERT_THAT(Logged(), SizeIs(1));
    EXPECT_THAT(Logged()[0], StartsWith(killed));
    ASSERT_THAT(tool_.Pids(), SizeIs(closeOutput ? 2 : 1));
    const pid_t pid = tool_.Pids().back();
    EXPECT_EQ(::kill(pid, 0), -1) << "pid " << pid << " still exists";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(NoChildren());
  }
}

// A tool that is a wrapper around other processes: at the deadline its
// whole process group is killed, not only the process that was started, so
// nothing it started is left holding the pipe. This process is made the
// subreaper of the orphans, so that it can see how they ended.
TEST_F(ReaderTest, KillAtTheDeadlineEndsWhatTheToolStarted) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string d = tool_.Dir().string();
  tool_.Set("Secure: 1\n", "echo $$ >> '" + d + "/pids'\nexec /bin/sleep 3600",
            "/bin/sleep 3600 &\necho $! > '" + d +
                "/grandchild'\n"
                "read -r _ _ _ _ group _ < /proc/$$/stat\necho \"$group\" > '" +
                d + "/group'\n");
  resolver::Scrape scrape;
  scrape.deadline = Clock::now() + 300ms;
  EXPECT_THAT(resolver::ToolStatsSource().Get(scrape), IsEmpty());
  ASSERT_THAT(tool_.Pids(), SizeIs(1));
  const pid_t tool = tool_.Pids()[0];
  const pid_t grandchild = static_cast<pid_t>(std::stol(ReadFile(tool_.Dir() / "grandchild")));
  EXPECT_EQ(std::stol(ReadFile(tool_.Dir() / "group")), tool) << "the tool does not lead a group of its own";

  // Orphaned, the grandchild is this process's to reap.
  int status = 0;
  pid_t got = 0;
  for (auto until = Clock::now() + 10s; got == 0 && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    got = ::waitpid(grandchild, &status, WNOHANG);
  }
  if (got == 0) {
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, &status, 0);
    ADD_FAILURE() << "the tool's child outlived the kill";
  } else {
    ASSERT_EQ(got, grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  EXPECT_EQ(::kill(-tool, 0), -1) << "a process of the group is left";
  EXPECT_EQ(errno, ESRCH);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A tool that never lets the pipe run dry: the deadline holds all the same,
// whether it writes lines that are no statistics, valid statistics (1 GB of
// them: far more than can be read by the deadline) or an overlong line and
// then more, which the reader drains (the writer given a pipe of 1 MiB, so
// that it stays ahead even when it is not scheduled for a few milliseconds).
// The run is killed and reaped at the
// deadline, as a hung one is, with whatever it started, and what it printed
// is dropped with it. This process reaps the run's orphans (it is made their
// subreaper) to see that none outlived the kill. Should the read not stop,
// the test kills the run itself after a while, so that it ends.
TEST_F(ReaderTest, DeadlineHoldsAgainstAToolThatNeverStopsWriting) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string killed =
      kGet + "timed out: systemd-resolve was still running at the scrape's deadline, killed after ";
  const std::string pids = "echo $$ >> '" + (tool_.Dir() / "pids").string() +
                           "'\n/usr/bin/python3 -c 'import fcntl; fcntl.fcntl(1, fcntl.F_SETPIPE_SZ, 1 << 20)'\n";
  struct Case {
    const char* name;
    std::string ending;
  };
  const Case cases[] = {
      {"writes without pause", pids + "/usr/bin/yes & /usr/bin/yes & exec /usr/bin/yes"},
      {"1 GB of valid lines", pids + "/usr/bin/yes '  Cache Hits: 1201' | /usr/bin/head -c 1073741824"},
      {"an overlong line, then without pause",
       pids + "/usr/bin/head -c 70000 /dev/zero\n/usr/bin/yes & /usr/bin/yes & exec /usr/bin/yes"},
  };
  constexpr auto kBudget = 1s;
  // What the kill and the last block read may add; the kill's own wait for
  // an unkillable run (a second) is not needed here.
  constexpr auto kMargin = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    tool_.Set("Secure: 1\n", c.ending);
    const std::size_t runsBefore = tool_.Pids().size();
    resolver::Scrape scrape;
    const auto start = Clock::now();
    scrape.deadline = start + kBudget;
    auto reading = std::async(std::launch::async, [&scrape] { return resolver::ToolStatsSource().Get(scrape); });
    if (reading.wait_for(kBudget + 10s) != std::future_status::ready) {
      ADD_FAILURE() << "still reading 10 s after the deadline";
      ASSERT_THAT(tool_.Pids(), SizeIs(runsBefore + 1));
      ::kill(-tool_.Pids().back(), SIGKILL);
    }
    const Stats got = reading.get();
    const auto took = Clock::now() - start;
    EXPECT_THAT(got, IsEmpty());
    EXPECT_GE(took, kBudget) << "stopped before its deadline";
    EXPECT_LT(took, kBudget + kMargin) << "took " << std::chrono::duration<double>(took).count() << " s";
    ASSERT_THAT(Logged(), SizeIs(1));
    EXPECT_THAT(Logged()[0], StartsWith(killed));
    ASSERT_THAT(tool_.Pids(), SizeIs(runsBefore + 1));
    const pid_t group = tool_.Pids().back();
    int status = 0;
    pid_t left = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      while ((left = ::waitpid(-group, &status, WNOHANG)) > 0) {
      }
      if (left < 0) break;
    }
    if (left >= 0) {
      ::kill(-group, SIGKILL);
      while (::waitpid(-group, &status, 0) > 0) {
      }
      ADD_FAILURE() << "a process of the run outlived the kill";
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ReaderTest, NothingStartsOnceTheDeadlineHasPassed) {
  tool_.SetExit("Secure: 1\n", 0);
  resolver::Scrape late;
  late.deadline = Clock::now() - 1ms;
  EXPECT_THAT(resolver::ToolStatsSource().Get(late), IsEmpty());
  EXPECT_EQ(tool_.Runs(), 0);
  EXPECT_THAT(Logged(),
              ElementsAre(kGet + "timed out: the scrape's deadline passed before systemd-resolve could start"));
}

TEST_F(ReaderTest, ToolEndedBySignalKeepsWhatItPrinted) {
  struct Case {
    std::string ending;
    std::string message;
  };
  for (const auto& c : {Case{"kill -KILL $$", "signal: killed"}, Case{"kill -TERM $$", "signal: terminated"},
                        Case{"kill -HUP $$", "signal: hangup"}}) {
    capture_.Clear();
    tool_.Set("Secure: 1\nBogus: 2\n", c.ending);
    Stats got = resolver::GetSystemdResolvedStats();
    EXPECT_THAT(got, UnorderedElementsAreArray(Stats{{"Secure", 1}, {"Bogus", 2}}));
    EXPECT_THAT(Logged(), ElementsAre(kGet + c.message));
  }
}

TEST_F(ReaderTest, ToolThatCannotStart) {
  const std::string notFound = kGet + R"(exec: "systemd-resolve": executable file not found in $PATH)";
  // Missing altogether.
  std::filesystem::remove(tool_.Tool());
  EXPECT_THAT(resolver::GetSystemdResolvedStats(), IsEmpty());
  // A directory of that name.
  std::filesystem::create_directory(tool_.Tool());
  EXPECT_THAT(resolver::GetSystemdResolvedStats(), IsEmpty());
  std::filesystem::remove(tool_.Tool());
  // A file without execute permission.
  testing_systemd::WriteFile(tool_.Tool(), "#!/bin/sh\necho Secure: 1\n");
  std::filesystem::permissions(tool_.Tool(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(resolver::GetSystemdResolvedStats(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre(notFound, notFound, notFound));
  EXPECT_EQ(tool_.Runs(), 0);

  // Executable, but not a program the system can run.
  capture_.Clear();
  testing_systemd::WriteFile(tool_.Tool(), "Secure: 1\n\x01\x02\x03");
  std::filesystem::permissions(tool_.Tool(), std::filesystem::perms::owner_all);
  EXPECT_THAT(resolver::GetSystemdResolvedStats(), IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre(kGet + "exec: \"" + tool_.Tool().string() + "\": exec format error"));
}

TEST_F(ReaderTest, ToolFoundThroughARelativeEntryIsNotRun) {
  tool_.SetExit("Secure: 1\n", 0);
  const auto rel = std::filesystem::relative(tool_.Bin(), std::filesystem::current_path()).string();
  {
    ScopedPath path(rel + ":/usr/bin:/bin");
    EXPECT_THAT(resolver::GetSystemdResolvedStats(), IsEmpty());
  }
  EXPECT_THAT(Logged(), ElementsAre(kGet + "exec: \"systemd-resolve\": refusing to run \"" + rel +
                                    "/systemd-resolve\", found through a relative entry of $PATH"));
  EXPECT_EQ(tool_.Runs(), 0);
}

TEST_F(ReaderTest, UnsetPathFindsNothing) {
  {
    ScopedPath keep("");
    ::unsetenv("PATH");
    EXPECT_THAT(resolver::GetSystemdResolvedStats(), IsEmpty());
  }
  EXPECT_THAT(Logged(), ElementsAre(kGet + R"(exec: "systemd-resolve": executable file not found in $PATH)"));
}

// What the tool sees: its arguments, environment, working directory, standard
// streams, descriptors and signal state.
TEST_F(ReaderTest, ToolRunsWithNullStreamsDefaultSignalsAndNoInheritedPipes) {
  const std::string d = tool_.Dir().string();
  // find writes its file itself: a shell redirection would show up among the
  // shell's descriptors.
  tool_.Set("Secure: 1\n", "exit 0",
            "/usr/bin/find /proc/$$/fd -mindepth 1 -maxdepth 1 -fprintf '" + d + "/fds.'$$ '%f %l\\n'\n" +
                "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$TARVIK_TEST_PROBE\" \"$(pwd -P)\" > '" + d + "/info.'$$\n" +
                // The shell reads its own status: an outside reader could catch it
                // mid-fork, with every signal briefly blocked.
                "while IFS= read -r l; do case $l in SigBlk*|SigIgn*) printf '%s\\n' \"$l\";; esac; done "
                "< /proc/$$/status > '" +
                d + "/sig.'$$");
  ::setenv("TARVIK_TEST_PROBE", "probe value", 1);

  // A server ignores SIGPIPE and blocks the signals it waits for; the tool
  // must get neither.
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);

  // Pipes the test process itself leaves open across exec are not ours to judge.
  std::set<std::string> inheritedPipes;
  for (int fd : OpenFds()) {
    int flags = ::fcntl(fd, F_GETFD);
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (flags >= 0 && !(flags & FD_CLOEXEC) && target.starts_with("pipe:")) inheritedPipes.insert(target);
  }

  // Several threads at once: a pipe made for one call must not reach another call's tool.
  std::vector<std::thread> threads;
  std::vector<Stats> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      sigset_t block;
      ::sigemptyset(&block);
      ::sigaddset(&block, SIGTERM);
      ::sigaddset(&block, SIGINT);
      ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
      results[i] = resolver::GetSystemdResolvedStats();
    });
  }
  for (auto& t : threads) t.join();
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::unsetenv("TARVIK_TEST_PROBE");

  for (const auto& r : results) EXPECT_THAT(r, UnorderedElementsAreArray(Stats{{"Secure", 1}}));
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_EQ(tool_.Runs(), 8);

  const std::string cwd = std::filesystem::canonical(std::filesystem::current_path()).string();
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(tool_.Dir())) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("fds.")) continue;
    ++seen;
    std::string pid = name.substr(4);
    EXPECT_EQ(ReadFile(tool_.Dir() / ("info." + pid)), "1|--statistics|probe value|" + cwd + "\n");

    std::map<int, std::string> fds;
    std::istringstream lines(ReadFile(e.path()));
    for (std::string line; std::getline(lines, line);) {
      auto space = line.find(' ');
      fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
    for (const auto& [fd, target] : fds) {
      if (fd == 1 || inheritedPipes.count(target)) continue;
      EXPECT_FALSE(target.starts_with("pipe:")) << "tool inherited descriptor " << fd << " -> " << target;
    }

    std::string sig = ReadFile(tool_.Dir() / ("sig." + pid));
    EXPECT_THAT(sig, ::testing::HasSubstr("SigBlk:\t0000000000000000")) << sig;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sig, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << sig;
    EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  }
  EXPECT_EQ(seen, 8);
}

TEST_F(ReaderTest, ConcurrentCallsEachGetTheirOwnRun) {
  tool_.SetExit("Secure: 1\nInsecure: 2\nBogus: 3\nIndeterminate: 4\n", 0);
  const Stats want = {{"Secure", 1}, {"Insecure", 2}, {"Bogus", 3}, {"Indeterminate", 4}};
  std::vector<std::thread> threads;
  std::vector<std::vector<Stats>> results(4);
  for (auto& r : results) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 10; ++i) r.push_back(resolver::GetSystemdResolvedStats());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    for (const auto& s : r) EXPECT_THAT(s, UnorderedElementsAreArray(want.begin(), want.end()));
  }
  EXPECT_EQ(tool_.Runs(), 40);
  EXPECT_THAT(Logged(), IsEmpty());
}

// The seam for other statistics sources: until set-up selects, it is the tool.
TEST_F(ReaderTest, UnselectedSourceRunsTheTool) {
  tool_.SetExit("Secure: 9\n", 0);
  auto source = std::make_shared<resolver::SelectedStatsSource>();
  EXPECT_THAT(source->Get(), UnorderedElementsAreArray(Stats{{"Secure", 9}}));
  EXPECT_EQ(tool_.Runs(), 1);
}

}  // namespace

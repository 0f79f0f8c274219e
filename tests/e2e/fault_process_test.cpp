// Faults around the running service: clients that vanish mid-exchange, a stop
// with many scrapes in flight, a statistics tool that never ends, more
// scrapes than the service takes at once, and a log directory or live log
// file pulled away underneath it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "fixtures/resolver.h"
#include "stress.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToolOutput = "Cache Hits: 5\n";
constexpr const char* kHitsLine = "cache_info{type=\"hits\"} 5";

std::unique_ptr<Process> Start(const Sandbox& box, std::vector<std::string> env = {}) {
  auto p =
      std::make_unique<Process>(box, std::vector<std::string>{"--config=" + box.ConfigPath().string()}, std::move(env));
  EXPECT_TRUE(p->WaitListening(box.Port())) << p->Stderr();
  return p;
}

TEST(Fault, ClientsThatLeaveMidExchangeCostOnlyTheirOwnConnection) {
  Sandbox box;
  box.WriteConfig("", "info");
  box.WriteTool(kToolOutput, 0, 0.05);
  auto p = Start(box);
  // Whatever is opened once and kept counts in the baseline.
  ASSERT_EQ(GetWithin(box.Port(), "/metrics", 30s).status, 200);
  std::this_thread::sleep_for(200ms);
  const int baseline = FdCount(p->Pid());

  std::vector<Socket> gone;
  const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string icon = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    // Stopped sending but still there to receive. Sent first, so that it
    // never waits for a worker: a scrape that waited and finds its client's
    // end of stream is taken as abandoned.
    Socket c = Socket::To(box.Port());
    ASSERT_TRUE(c.SendAll(scrape));
    ::shutdown(c.Get(), SHUT_WR);
    // Asked for a scrape, then closed in order before the answer.
    Socket a = Socket::To(box.Port());
    ASSERT_TRUE(a.SendAll(scrape));
    // Asked for a scrape, then reset before the answer.
    Socket b = Socket::To(box.Port());
    ASSERT_TRUE(b.SendAll(scrape));
    b.AbortOnClose();
    // A small receive window and a pile of pipelined icons that it never
    // reads: the server is stuck halfway through writing when the reset comes.
    Socket d(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 1024;
    ::setsockopt(d.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(box.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(d.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string pile;
    for (int k = 0; k < 200; ++k) pile += icon;
    ASSERT_TRUE(d.SendAll(pile));
    d.AbortOnClose();
    gone.push_back(std::move(a));
    gone.push_back(std::move(b));
    gone.push_back(std::move(d));
    // c reads its answer in full: half-closed is not gone.
    c.SetReadTimeout(30s);
    auto r = ParseResponse(c.ReadToEnd());
    EXPECT_EQ(r.status, 200) << "half-closed client " << i;
    EXPECT_THAT(r.body, HasSubstr(kHitsLine));
  }
  std::this_thread::sleep_for(100ms);  // let the writes to the small windows stall
  gone.clear();

  // The scrapes of the clients that left still run to their end; afterwards
  // every connection is gone and the server answers as before.
  EXPECT_TRUE(WaitUntil([&] { return box.ToolRuns() == 3 * 25; }, 60s)) << box.ToolRuns() << " tool runs";
  EXPECT_TRUE(WaitUntil([&] { return FdCount(p->Pid()) <= baseline; }, 10s))
      << FdCount(p->Pid()) << " descriptors, " << baseline << " before";
  auto r = GetWithin(box.Port(), "/metrics", 30s);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(kHitsLine));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("handler failed")));
}

TEST(Fault, SigtermWithFiftyScrapesInFlightStopsPromptlyWithStatusZero) {
  Sandbox box;
  box.WriteConfig("", "info");
  // Of fifty scrapes at once the service takes twelve (four run, eight
  // wait) and refuses the rest; the twelve take 36 tool runs of 0.2 s on
  // four workers: far longer than the stop deadline.
  box.WriteTool(kToolOutput, 0, 0.2);
  auto p = Start(box);
  std::vector<HttpResponse> answers(50);
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) clients.emplace_back([&, i] { answers[i] = GetWithin(box.Port(), "/metrics", 60s); });
  ASSERT_TRUE(WaitUntil([&] { return box.ToolRuns() >= 4; }, 30s));
  const auto sent = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  const int status = p->Wait(30s);
  const auto took = std::chrono::steady_clock::now() - sent;
  for (auto& t : clients) t.join();
  EXPECT_EQ(status, 0) << p->Stderr();
  // About a second; the bound only tells a deadline-bound stop from one that
  // waits for the queued scrapes (several seconds more).
  EXPECT_LT(took, 5s);
  int answered = 0;
  for (const auto& a : answers) {
    if (a.status == 0) continue;  // cut off by the end of the process
    EXPECT_THAT(a.status, ::testing::AnyOf(200, 503));
    ++answered;
  }
  EXPECT_LT(answered, 50) << "every scrape finished: the stop did not cut any off";
  const std::string log = box.Log();
  EXPECT_THAT(log, HasSubstr("Server shutdown timed out"));
  EXPECT_THAT(log, HasSubstr("Exit exporter server completed"));
  EXPECT_EQ(p->Stdout().substr(p->Stdout().size() - 23), "Shutting down server...");
}

class StuckTool : public ::testing::Test {
 protected:
  void TearDown() override {
    // Only runs still hanging: the service reaps the ones it kills, and their
    // pids may since have gone to other processes.
    for (pid_t pid : StuckTools(box)) {
      if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0) ::kill(pid, SIGKILL);
    }
    for (auto& t : waiting) t.join();
  }
  // A scrape on its own thread that waits as long as it has to, or limit.
  void ScrapeInBackground(HttpResponse& out, std::chrono::milliseconds limit = 120s,
                          std::vector<std::string> headers = {}) {
    waiting.emplace_back(
        [this, &out, limit, headers = std::move(headers)] { out = GetWithin(box.Port(), "/metrics", limit, headers); });
  }
  bool WaitStuck(size_t n) {
    return WaitUntil([&] { return StuckTools(box).size() == n && HangTokensLeft(box) == 0; }, 30s);
  }
  Sandbox box;
  std::vector<std::thread> waiting;
};

// A deadline far off, so that here the stuck runs end when the test kills
// them.
const std::string kLongDefault = "TARVIK_TEST_SCRAPE_TIMEOUT=120s";

TEST_F(StuckTool, ScrapeWaitsForItWhileEverythingElseIsServed) {
  box.WriteConfig("", "info");
  WriteHangingTool(box, kToolOutput);
  auto p = Start(box, {kLongDefault});

  WriteFile(box.Dir() / "hang.1", "");
  HttpResponse first;
  ScrapeInBackground(first);
  ASSERT_TRUE(WaitStuck(1));
  // One worker is held; pages and other scrapes go on.
  EXPECT_EQ(GetWithin(box.Port(), "/", 10s).status, 200);
  EXPECT_EQ(GetWithin(box.Port(), "/favicon.ico", 10s).status, 200);
  auto other = GetWithin(box.Port(), "/metrics", 30s);
  EXPECT_EQ(other.status, 200);
  EXPECT_THAT(other.body, HasSubstr(kHitsLine));

  // Three more stuck runs hold every scrape worker: a new scrape queues
  // behind them, the page and the icon are still answered.
  std::vector<HttpResponse> more(3);
  for (int i = 2; i <= 4; ++i) WriteFile(box.Dir() / ("hang." + std::to_string(i)), "");
  for (auto& m : more) ScrapeInBackground(m);
  ASSERT_TRUE(WaitStuck(4));
  HttpResponse queued;
  ScrapeInBackground(queued);
  EXPECT_EQ(GetWithin(box.Port(), "/", 10s).status, 200);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(box.ToolRuns(), 4 + 3) << "a fifth scrape started although every worker is held";

  // Once the stuck runs end (here: killed), every waiting scrape is answered.
  // Each stuck scrape misses the family whose run was killed.
  for (pid_t pid : StuckTools(box)) ::kill(pid, SIGKILL);
  for (auto& t : waiting) t.join();
  waiting.clear();
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, Not(HasSubstr(kHitsLine)));
  for (const auto& m : more) EXPECT_EQ(m.status, 200);
  EXPECT_EQ(queued.status, 200);
  EXPECT_THAT(queued.body, HasSubstr(kHitsLine));
  EXPECT_THAT(box.Log(), HasSubstr("Failed to get systemd-resolved stats: signal: killed"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(StuckTool, StopDoesNotWaitForIt) {
  box.WriteConfig("", "info");
  WriteHangingTool(box, kToolOutput);
  auto p = Start(box, {kLongDefault});
  WriteFile(box.Dir() / "hang.1", "");
  HttpResponse stuck;
  ScrapeInBackground(stuck, 20s);
  ASSERT_TRUE(WaitStuck(1));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
  for (auto& t : waiting) t.join();
  waiting.clear();
  EXPECT_EQ(stuck.status, 0) << "the stuck scrape cannot have been answered";
  EXPECT_THAT(box.Log(), HasSubstr("Server shutdown timed out"));

  // The tool outlives the service but holds none of its sockets: the waiting
  // client saw its connection end with the process, and a restart can listen
  // on the same port at once.
  const auto stuckPids = StuckTools(box);
  ASSERT_EQ(stuckPids.size(), 1u);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(stuckPids[0]) + "/fd")) {
    EXPECT_THAT(fs::read_symlink(e.path()).string(), Not(HasSubstr("socket:"))) << "descriptor " << e.path();
  }
  auto again = Start(box);
  EXPECT_EQ(GetWithin(box.Port(), "/", 10s).status, 200);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << again->Stderr();
}

const std::string kStatusOnly =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";
const std::string kKilled =
    "Failed to get systemd-resolved stats: timed out: systemd-resolve was still running at the scrape's deadline, "
    "killed after ";
const std::string kNotStarted =
    "Failed to get systemd-resolved stats: timed out: the scrape's deadline passed before systemd-resolve could start";

std::string TimeoutHeader(const std::string& seconds) { return "X-Prometheus-Scrape-Timeout-Seconds: " + seconds; }

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// True when the service has reaped pid: a zombie would still take a signal.
bool Reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// With and without Prometheus's timeout header: the stuck run is killed at
// the scrape's deadline and reaped, the scrape is answered with what it has,
// and nothing is left behind.
TEST_F(StuckTool, KilledAtTheScrapeDeadlineAndTheAnswerComesInTime) {
  box.WriteConfig("", "info");
  WriteHangingTool(box, fixtures::kToolOutput);
  // Stands in for the 10 s a scrape without the header may take.
  auto p = Start(box, {"TARVIK_TEST_SCRAPE_TIMEOUT=1s"});
  ASSERT_EQ(GetWithin(box.Port(), "/metrics", 30s).body, fixtures::kExposition);
  std::this_thread::sleep_for(200ms);
  const int baseline = FdCount(p->Pid());

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::chrono::milliseconds budget;
  };
  const Case cases[] = {
      {"header of 3 s: half a second kept back", {TimeoutHeader("3")}, 2500ms},
      {"no header: the default", {}, 1000ms},
      {"unusable header: the default", {TimeoutHeader("soon")}, 1000ms},
  };
  int n = 0;
  std::set<pid_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    WriteFile(box.Dir() / ("hang." + std::to_string(n)), "");
    const auto start = std::chrono::steady_clock::now();
    const auto r = GetWithin(box.Port(), "/metrics", 60s, c.headers);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kStatusOnly);
    EXPECT_GE(took, c.budget) << "killed before the deadline";
    // Generous: the kill comes at the deadline, the answer right after.
    EXPECT_LT(took, c.budget + 3s) << "the deadline did not end the scrape";
    std::vector<pid_t> stuck;
    for (pid_t pid : StuckTools(box)) {
      if (seen.insert(pid).second) stuck.push_back(pid);
    }
    ASSERT_EQ(stuck.size(), 1u);
    EXPECT_TRUE(Reaped(stuck[0])) << "pid " << stuck[0];
    EXPECT_THAT(ChildrenOf(p->Pid()), ::testing::IsEmpty());
    const std::string log = box.Log();
    EXPECT_EQ(Occurrences(log, kKilled), n);
    // The two families after the stuck one start nothing.
    EXPECT_EQ(Occurrences(log, kNotStarted), 2 * n);
  }
  EXPECT_EQ(box.ToolRuns(), 3 + n);
  EXPECT_TRUE(WaitUntil([&] { return FdCount(p->Pid()) <= baseline; }, 10s))
      << FdCount(p->Pid()) << " descriptors, " << baseline << " before";
  EXPECT_EQ(GetWithin(box.Port(), "/metrics", 30s).body, fixtures::kExposition);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST_F(StuckTool, AllWorkersHeldFurtherScrapesGet503AtOnceThenHealthyAgain) {
  box.WriteConfig("", "info");
  WriteHangingTool(box, fixtures::kToolOutput);
  auto p = Start(box);
  ASSERT_EQ(GetWithin(box.Port(), "/metrics", 30s).body, fixtures::kExposition);
  std::this_thread::sleep_for(200ms);
  const int baseline = FdCount(p->Pid());

  // Four stuck runs hold every worker until their scrapes' deadline.
  std::vector<HttpResponse> stuck(4);
  for (int i = 1; i <= 4; ++i) WriteFile(box.Dir() / ("hang." + std::to_string(i)), "");
  for (auto& s : stuck) ScrapeInBackground(s, 60s, {TimeoutHeader("6")});
  ASSERT_TRUE(WaitStuck(4));
  // Eight more wait for a worker, with time to spare.
  std::vector<HttpResponse> queued(8);
  for (auto& q : queued) ScrapeInBackground(q, 60s, {TimeoutHeader("60")});
  ASSERT_TRUE(WaitUntil([&] { return FdCount(p->Pid()) >= baseline + 12; }, 10s));
  std::this_thread::sleep_for(300ms);  // their requests read and queued

  // Every further scrape is refused at once and runs nothing; the page is
  // still served.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = GetWithin(box.Port(), "/metrics", 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "not at once: the stuck runs hold for 5.5 s";
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Too many scrapes in progress\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(GetWithin(box.Port(), "/", 10s).status, 200);
  EXPECT_EQ(box.ToolRuns(), 3 + 4);
  const std::string refusedLine =
      "Too many scrapes in progress: 4 running and 8 waiting, answered 503 (1 refused since start)";
  EXPECT_TRUE(WaitFor(box.LogPath(), refusedLine)) << box.Log();
  EXPECT_THAT(LogMessages(box.Log()), ::testing::Contains("[WARNING] " + refusedLine));

  // At their deadline the stuck runs are killed; the waiting scrapes then
  // run in full, and so does the next one.
  for (auto& t : waiting) t.join();
  waiting.clear();
  for (const auto& s : stuck) {
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, kStatusOnly);
  }
  for (const auto& q : queued) {
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(q.body, fixtures::kExposition);
  }
  EXPECT_EQ(GetWithin(box.Port(), "/metrics", 30s).body, fixtures::kExposition);
  EXPECT_EQ(box.ToolRuns(), 3 + 4 + 8 * 3 + 3);
  for (pid_t pid : StuckTools(box)) EXPECT_TRUE(Reaped(pid)) << "pid " << pid;
  EXPECT_THAT(ChildrenOf(p->Pid()), ::testing::IsEmpty());
  EXPECT_TRUE(WaitUntil([&] { return FdCount(p->Pid()) <= baseline; }, 10s))
      << FdCount(p->Pid()) << " descriptors, " << baseline << " before";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST_F(StuckTool, QueuedScrapeWhoseClientLeftRunsNothing) {
  box.WriteConfig("", "info");
  WriteHangingTool(box, fixtures::kToolOutput);
  auto p = Start(box);
  std::vector<HttpResponse> stuck(4);
  for (int i = 1; i <= 4; ++i) WriteFile(box.Dir() / ("hang." + std::to_string(i)), "");
  for (auto& s : stuck) ScrapeInBackground(s, 60s, {TimeoutHeader("4")});
  ASSERT_TRUE(WaitStuck(4));

  // Two scrapes wait for a worker with time to spare: one client stays, the
  // other leaves before a worker is free.
  HttpResponse stays;
  ScrapeInBackground(stays, 60s, {TimeoutHeader("60")});
  {
    Socket leaves = Socket::To(box.Port());
    ASSERT_TRUE(leaves.SendAll(GetRequest("/metrics", {TimeoutHeader("60")})));
    std::this_thread::sleep_for(300ms);
  }
  for (auto& t : waiting) t.join();
  waiting.clear();
  EXPECT_EQ(stays.status, 200);
  EXPECT_EQ(stays.body, fixtures::kExposition);
  const std::string droppedLine =
      "Scrape dropped: its client left while it waited for a worker (1 dropped since start)";
  EXPECT_TRUE(WaitFor(box.LogPath(), droppedLine)) << box.Log();
  EXPECT_THAT(LogMessages(box.Log()), ::testing::Contains("[WARNING] " + droppedLine));
  // The stuck runs, then the three of the scrape whose client stayed.
  EXPECT_EQ(box.ToolRuns(), 4 + 3);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

// A size limit small enough that every scrape's log lines make the writer
// rotate, so it goes back to the directory at once.
const char* kSmallLog = "log:\n  max_size: 1KB\n";

struct LogFault {
  const char* name;
  // Takes the live log away; returns false when that could not be done.
  std::function<bool(const Sandbox&)> breakIt;
  std::function<void(const Sandbox&)> repair;
  bool linesLostToStderr;
};

void PrintTo(const LogFault& f, std::ostream* os) { *os << f.name; }

class LogGone : public ::testing::TestWithParam<LogFault> {};

TEST_P(LogGone, ScrapesGoOnAndLoggingResumes) {
  Sandbox box;
  box.WriteConfig("", "info");
  {  // the size limit joins the sandbox's log section
    std::string cfg = ReadFile(box.ConfigPath());
    cfg.replace(cfg.find("log:\n"), 5, kSmallLog);
    WriteFile(box.ConfigPath(), cfg);
  }
  box.WriteTool(kToolOutput);
  auto p = Start(box);
  ASSERT_EQ(GetWithin(box.Port(), "/metrics", 30s).status, 200);
  ASSERT_TRUE(GetParam().breakIt(box));

  for (int i = 0; i < 5; ++i) {
    auto r = GetWithin(box.Port(), "/metrics", 30s);
    EXPECT_EQ(r.status, 200) << "scrape " << i;
    EXPECT_THAT(r.body, HasSubstr(kHitsLine));
  }
  if (GetParam().linesLostToStderr) {
    EXPECT_THAT(p->Stderr(), HasSubstr("Failed to write to log, "));
  }
  GetParam().repair(box);
  // The next lines find the directory again and start a fresh live log.
  EXPECT_EQ(GetWithin(box.Port(), "/metrics", 30s).status, 200);
  EXPECT_TRUE(WaitFor(box.LogPath(), "get Total Transactions failed", 10s)) << ReadFile(box.LogPath());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_THAT(box.Log(), HasSubstr("Exit exporter server completed"));
}

INSTANTIATE_TEST_SUITE_P(Faults, LogGone,
                         ::testing::Values(
                             // The live file unlinked: lines go to the open, deleted file until the
                             // next rotation, which then starts a new one.
                             LogFault{"LiveLogDeleted", [](const Sandbox& b) { return fs::remove(b.LogPath()); },
                                      [](const Sandbox&) {}, true},
                             // The directory replaced by a regular file: nothing can be created
                             // under it, not even by root.
                             LogFault{"DirectoryUnusable",
                                      [](const Sandbox& b) {
                                        std::error_code ec;
                                        fs::rename(b.LogPath().parent_path(), b.Dir() / "log.moved", ec);
                                        if (ec) return false;
                                        WriteFile(b.LogPath().parent_path(), "not a directory\n");
                                        return true;
                                      },
                                      [](const Sandbox& b) {
                                        fs::remove(b.LogPath().parent_path());
                                        fs::create_directories(b.LogPath().parent_path());
                                      },
                                      true}),
                         [](const ::testing::TestParamInfo<LogFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e

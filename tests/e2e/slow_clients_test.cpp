// The running service under a flood of clients that send part of a request
// and then wait, with the open-file limit systemd gives a service by default
// (soft 1,024): a scrape must still be answered at once, whether the hard
// limit lets the service raise its soft one or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include "stress.h"

namespace e2e {
namespace {

// A scrape answers within a second however many connections the flood holds.
// A sanitizer build (the binary under test is built the same way) runs
// several times slower, and on a shared two-core machine it missed a second
// by 17 ms once: it gets more room, the same order of magnitude.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kAnswerBound{5000};
#else
constexpr std::chrono::milliseconds kAnswerBound{1000};
#endif

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kToolOutput = "Current Cache Size: 3\nCache Hits: 5\nCache Misses: 2\n";
constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr int kSoftLimit = 1024;
constexpr int kFlood = 2 * kSoftLimit;

struct LimitCase {
  const char* name;
  int hard;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name << " (soft " << kSoftLimit << ", hard " << c.hard << ")";
}

class HalfOpenFlood : public ::testing::TestWithParam<LimitCase> {};

// True when the server has closed the connection: it reads as ended (or
// reset) without waiting.
bool ClosedNow(const Socket& s) {
  pollfd p{s.Get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  return ::recv(s.Get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// "Max open files  <soft>  <hard>  files" from /proc/<pid>/limits.
std::string OpenFileLimits(pid_t pid) {
  for (const auto& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/limits"))) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return {};
}

TEST_P(HalfOpenFlood, ScrapeAnswersWithinASecond) {
  if (::access(kPrlimit, X_OK) != 0) TARVIK_SKIP_MISSING("prlimit is not installed (package util-linux)");
  // This side holds every client socket: it needs room for more than the
  // service under test has.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < static_cast<rlim_t>(kFlood + 256)) {
    GTEST_SKIP() << "the hard open-file limit " << own.rlim_max << " leaves no room for " << kFlood << " clients";
  }
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }

  const int hard = GetParam().hard;
  Sandbox box;
  box.WriteConfig();  // debug: the limit line is logged
  box.WriteTool(kToolOutput);
  Process p(box, {"--config=" + box.ConfigPath().string()}, {},
            {kPrlimit, "--nofile=" + std::to_string(kSoftLimit) + ":" + std::to_string(hard), "--"});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  // At start the soft limit is raised as far as the hard one lets it.
  EXPECT_THAT(OpenFileLimits(p.Pid()), ::testing::MatchesRegex("Max open files +" + std::to_string(hard) + " +" +
                                                               std::to_string(hard) + " +files *"));
  EXPECT_TRUE(WaitFor(box.LogPath(), "Open file limit: " + std::to_string(hard) + " (soft limit at start " +
                                         std::to_string(kSoftLimit) + ", hard limit " + std::to_string(hard) + ")"))
      << box.Log();

  std::vector<Socket> flood;
  flood.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    Socket s = Socket::To(box.Port());
    ASSERT_TRUE(s.Valid()) << "connection " << i;
    ASSERT_TRUE(s.SendAll("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    flood.push_back(std::move(s));
  }

  const auto start = Clock::now();
  HttpResponse scrape = GetWithin(box.Port(), "/metrics", kAnswerBound);
  const auto scrapeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(scrape.status, 200) << "no answer within " << kAnswerBound.count() << " ms";
  EXPECT_THAT(scrape.body, HasSubstr("cache_info{type=\"hits\"} 5"));
  EXPECT_EQ(GetWithin(box.Port(), "/", kAnswerBound).status, 200);

  int closed = 0;
  int firstOpen = -1;
  for (int i = 0; i < kFlood; ++i) {
    if (ClosedNow(flood[static_cast<size_t>(i)])) {
      ++closed;
    } else if (firstOpen < 0) {
      firstOpen = i;
    }
  }
  std::printf("half-open flood, soft %d hard %d: scrape answered in %lld ms; %d of %d flood connections closed\n",
              kSoftLimit, hard, static_cast<long long>(scrapeMs), closed, kFlood);
  const auto cap = static_cast<int>(hard) - 64;
  if (kFlood > cap) {
    // Room was made by closing the oldest: the flood's first connections, none
    // after the first one left open.
    EXPECT_GE(closed, kFlood - cap);
    EXPECT_EQ(firstOpen, closed) << "closed connections are not the oldest";
  } else {
    EXPECT_EQ(closed, 0) << "connections closed below the cap";
  }
  // The cap kept the service clear of its limit: accepting never failed.
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("accept error")));

  flood.clear();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Limits, HalfOpenFlood,
                         ::testing::Values(LimitCase{"HardEqualsSoft", kSoftLimit},
                                           LimitCase{"HardAboveSoft", 4 * kSoftLimit}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e

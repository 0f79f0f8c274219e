// The running service against clients that go past its bounds on purpose:
// header fields too long for it, redirects aimed off-site, and a flood of
// clients that pipeline requests and never read under the open-file limit a
// service gets by default.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "netns.h"
#include "stress.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kAnswerBound{5000};
#else
constexpr std::chrono::milliseconds kAnswerBound{1000};
#endif

constexpr const char* kToolOutput = "Current Cache Size: 3\nCache Hits: 5\nCache Misses: 2\n";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

std::string WithCredential(std::size_t bytes) {
  return "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + std::string(bytes, 'A') + "\r\n\r\n";
}

// Raises this process's soft open-file limit to its hard one; false when
// that leaves no room for the clients asked for.
bool RoomForClients(int clients) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < static_cast<rlim_t>(clients + 256)) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

// 300 requests with a 64 KiB credential, each client gone at once: each is
// answered 431 while its client is still there to read it, none holds a
// descriptor afterwards (the request bound is 30 s), and the service writes
// no line for any of them.
TEST(Bounds, FieldsTooLongAreRefusedAndNothingIsHeld) {
  Sandbox box;
  box.WriteConfig();
  box.WriteTool(kToolOutput);
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  ASSERT_EQ(Get(box.Port(), "/").status, 200);
  const int settled = FdCount(p.Pid());

  HttpResponse refused = ParseResponse([&] {
    Socket s = Socket::To(box.Port());
    s.SetReadTimeout(kAnswerBound);
    s.SendAll(WithCredential(64 << 10));
    return s.ReadToEnd();
  }());
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.body, "431 Request Header Fields Too Large\n");

  constexpr int kClients = 300;
  const std::string request = WithCredential(64 << 10);
  for (int i = 0; i < kClients; ++i) {
    Socket s = Socket::To(box.Port());
    ASSERT_TRUE(s.Valid()) << "client " << i;
    s.SendAll(request);
  }
  const auto start = Clock::now();
  const bool released = WaitUntil([&] { return FdCount(p.Pid()) <= settled; }, 10s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("%d clients with a 64 KiB field: descriptors back to %d in %lld ms (now %d)\n", kClients, settled,
              static_cast<long long>(ms), FdCount(p.Pid()));
  EXPECT_TRUE(released) << FdCount(p.Pid()) - settled << " descriptors still held after " << ms << " ms";
  EXPECT_EQ(Get(box.Port(), "/metrics").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("too large")));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("serving thread")));
}

TEST(Bounds, RedirectsStayOnTheSite) {
  Sandbox box;
  box.WriteConfig();
  box.WriteTool(kToolOutput);
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  for (const std::string& target :
       std::vector<std::string>{"//\\evil.example", "/.//\\evil.example/", "/./\\evil.example"}) {
    HttpResponse res = Get(box.Port(), target);
    EXPECT_EQ(res.status, 301) << target;
    const std::string location = res.Header("location");
    EXPECT_THAT(location, ::testing::StartsWith("/%5Cevil.example")) << target;
    EXPECT_EQ(location.find('\\'), std::string::npos) << target << " -> " << location;
    EXPECT_EQ(Get(box.Port(), location).status, 404) << location << ": the landing page's, no further redirect";
  }
}

// 1,200 clients opened 5 ms apart, each pipelining requests it never reads,
// against the service under a limit of 1,024 descriptors (cap 960): each
// connection's answers soon wait on its client, and the cap takes such
// connections (the oldest first) once no idle one is left. A scrape is then
// answered at once, and accepting never runs out of descriptors. With small
// TCP buffers, in a network namespace of the test's own, every client stalls
// after a few answers.
TEST(Bounds, ClientsThatPipelineAndNeverReadLeaveRoomForAScrape) {
  if (::access(kPrlimit, X_OK) != 0) TARVIK_SKIP_MISSING("prlimit is not installed (package util-linux)");
  constexpr int kFlood = 1200;
  if (!RoomForClients(kFlood)) GTEST_SKIP() << "the hard open-file limit leaves no room for " << kFlood << " clients";
  OwnNetwork net("4096 16384 65536", "4096 16384 65536");
  if (!net.Why().empty()) GTEST_SKIP() << net.Why();

  Sandbox box;
  box.WriteConfig();
  box.WriteTool(kToolOutput);
  Process p(box, {"--config=" + box.ConfigPath().string()}, {}, {kPrlimit, "--nofile=1024:1024", "--"});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();

  std::string pipeline;
  for (int i = 0; i < 200; ++i) pipeline += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<Socket> flood;
  flood.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    Socket s = Socket::To(box.Port());
    ASSERT_TRUE(s.Valid()) << "connection " << i;
    // As much as the socket takes now; the rest is never sent.
    ::send(s.Get(), pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    flood.push_back(std::move(s));
    std::this_thread::sleep_for(5ms);
  }

  const auto start = Clock::now();
  HttpResponse scrape = GetWithin(box.Port(), "/metrics", kAnswerBound);
  const auto scrapeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(scrape.status, 200) << "no answer within " << kAnswerBound.count() << " ms";
  EXPECT_THAT(scrape.body, HasSubstr("cache_info{type=\"hits\"} 5"));
  const int open = FdCount(p.Pid());
  std::printf("%d never-reading pipelining clients: scrape answered in %lld ms; the service holds %d descriptors\n",
              kFlood, static_cast<long long>(scrapeMs), open);
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("accept error")));
  flood.clear();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace e2e

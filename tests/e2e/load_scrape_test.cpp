// The running service under load on loopback: many idle connections, many
// scrapes at once, and a long run of requests that must leave memory and
// descriptors where they were. Counts are bounded; the only time bounds are
// generous ones that separate "answered" from "stuck".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "stress.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kToolOutput = "Current Cache Size: 3\nCache Hits: 5\nCache Misses: 2\n";
constexpr const char* kHitsLine = "cache_info{type=\"hits\"} 5";

// A running service with the plain fake tool.
class Loaded : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteConfig("", "info");
    box.WriteTool(kToolOutput);
    proc = std::make_unique<Process>(box, std::vector<std::string>{"--config=" + box.ConfigPath().string()});
    ASSERT_TRUE(proc->WaitListening(box.Port())) << proc->Stderr();
  }
  void TearDown() override {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0) << proc->Stderr();
  }
  int Port() const { return box.Port(); }
  pid_t Pid() const { return proc->Pid(); }

  Sandbox box;
  std::unique_ptr<Process> proc;
};

TEST_F(Loaded, ThousandIdleConnectionsDoNotKeepAScrapeWaiting) {
  // One of each first, so that whatever is opened once and kept is counted
  // in the baseline.
  ASSERT_EQ(GetWithin(Port(), "/metrics", 30s).status, 200);
  ASSERT_EQ(GetWithin(Port(), "/", 30s).status, 200);
  std::this_thread::sleep_for(200ms);
  const int baseline = FdCount(Pid());
  std::vector<Socket> idle;
  for (int i = 0; i < 1000; ++i) {
    Socket s = Socket::To(Port());
    ASSERT_TRUE(s.Valid()) << "connection " << i;
    // Every fourth one has started a request and stopped halfway through its
    // header; the rest never sent a byte.
    if (i % 4 == 0) {
      ASSERT_TRUE(s.SendAll("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    }
    idle.push_back(std::move(s));
  }
  // (Nearly) all of them have been accepted, not just queued in the backlog;
  // the baseline may still have held a closing connection or two.
  EXPECT_TRUE(WaitUntil([&] { return FdCount(Pid()) >= baseline + 990; }, 10s))
      << FdCount(Pid()) << " descriptors, " << baseline << " before";

  auto r = GetWithin(Port(), "/metrics", 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(kHitsLine));
  EXPECT_EQ(GetWithin(Port(), "/", 5s).status, 200);

  // The idle ones are still open and usable: the server has not shed them.
  ASSERT_TRUE(idle[1].SendAll("GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  idle[1].SetReadTimeout(5s);
  EXPECT_EQ(ParseResponse(idle[1].ReadToEnd()).status, 200);

  idle.clear();
  EXPECT_TRUE(WaitUntil([&] { return FdCount(Pid()) <= baseline; }, 10s))
      << FdCount(Pid()) << " descriptors after the clients left, " << baseline << " before";
}

// The service takes twelve scrapes at a time (four running, eight waiting);
// of two hundred at once, each is answered: in full, or refused at once.
TEST_F(Loaded, TwoHundredConcurrentScrapesAreAllAnswered) {
  constexpr int kScrapes = 200;
  std::vector<HttpResponse> answers(kScrapes);
  std::vector<std::thread> clients;
  std::atomic<bool> go{false};
  for (int i = 0; i < kScrapes; ++i) {
    clients.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Generous: the tool runs share four workers on a busy machine.
      answers[i] = GetWithin(Port(), "/metrics", 120s);
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  int ok = 0;
  int refused = 0;
  for (int i = 0; i < kScrapes; ++i) {
    SCOPED_TRACE(i);
    if (answers[i].status == 503) {
      EXPECT_EQ(answers[i].body, "Too many scrapes in progress\n");
      ++refused;
      continue;
    }
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_THAT(answers[i].body, HasSubstr(kHitsLine));
    ok += answers[i].status == 200;
  }
  EXPECT_EQ(ok + refused, kScrapes);
  EXPECT_GE(ok, 12) << "fewer scrapes answered than the service takes at once";
  // Every answered scrape read fresh numbers: three tool runs each; a
  // refused one ran nothing.
  EXPECT_EQ(box.ToolRuns(), 3 * ok);
  if (refused > 0) {
    EXPECT_TRUE(WaitFor(box.LogPath(),
                        "Too many scrapes in progress: 4 running and 8 waiting, answered 503 (1 refused "
                        "since start)"));
  }
  std::printf("200 scrapes at once: %d answered, %d refused\n", ok, refused);
}

// Requests on keep-alive connections, each connection replaced after a
// hundred requests, across the routes; every 200th request is a scrape.
// Returns the number of requests answered as expected.
int Hammer(int port, int requests, int clients) {
  static const char* const kTargets[] = {"/", "/favicon.ico", "/nope", "//metrics"};
  static const int kStatus[] = {200, 200, 404, 301};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int mine = requests / clients + (c < requests % clients ? 1 : 0);
      Socket s;
      std::string pending;
      char buf[65536];
      for (int i = 0; i < mine; ++i) {
        if (i % 100 == 0) {
          s = Socket::To(port);
          s.SetReadTimeout(60s);
          pending.clear();
        }
        const bool scrape = (i + c) % 200 == 0;
        const int k = (i + c) % 4;
        const std::string target = scrape ? "/metrics" : kTargets[k];
        const int want = scrape ? 200 : kStatus[k];
        if (!s.SendAll("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        // One answer: header, then as much body as Content-Length says.
        for (;;) {
          auto end = pending.find("\r\n\r\n");
          if (end != std::string::npos) {
            auto head = ParseResponse(pending.substr(0, end + 4));
            size_t len = static_cast<size_t>(std::atol(head.Header("content-length").c_str()));
            if (pending.size() >= end + 4 + len) {
              if (head.status == want) ++good;
              pending.erase(0, end + 4 + len);
              break;
            }
          }
          ssize_t n = ::recv(s.Get(), buf, sizeof buf, 0);
          if (n <= 0) return;
          pending.append(buf, static_cast<size_t>(n));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return good;
}

// TARVIK_LOAD_REQUESTS lowers the count for slow builds (the ThreadSanitizer
// run uses 20,000); the figures are printed either way.
int LoadRequests() {
  const char* env = std::getenv("TARVIK_LOAD_REQUESTS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100000;
}

TEST(Load, ManyRequestsLeaveMemoryAndDescriptorsFlat) {
  // Under AddressSanitizer freed memory is held back for a while; keep that
  // small so that what stays resident is what is really held.
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  Sandbox box;
  box.WriteConfig("", "info");
  box.WriteTool(kToolOutput);
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();

  const int total = LoadRequests();
  const int warmup = total / 5;
  constexpr int kClients = 4;
  // Warm-up fills the pools and buffers that are meant to stay.
  ASSERT_EQ(Hammer(box.Port(), warmup, kClients), warmup);
  const int fdsBefore = FdCount(p.Pid());
  const long rssBefore = RssKiB(p.Pid());
  ASSERT_GT(rssBefore, 0);

  ASSERT_EQ(Hammer(box.Port(), total - warmup, kClients), total - warmup);
  // Closed connections are torn down on the server's own time.
  EXPECT_TRUE(WaitUntil([&] { return FdCount(p.Pid()) <= fdsBefore; }, 10s))
      << FdCount(p.Pid()) << " descriptors, " << fdsBefore << " after warm-up";
  const long rssAfter = RssKiB(p.Pid());
  // 16 MiB over 80,000 requests: anything held per request above ~200 bytes
  // shows, allocator noise does not.
  EXPECT_LT(rssAfter - rssBefore, 16 * 1024)
      << "RSS " << rssBefore << " KiB after warm-up, " << rssAfter << " KiB after " << total << " requests";
  std::printf("load: %d requests; RSS %ld -> %ld KiB; descriptors %d -> %d\n", total, rssBefore, rssAfter, fdsBefore,
              FdCount(p.Pid()));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace e2e

// The HTTP face of the running service: routes, redirects, methods and the
// stop with requests in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the real service in a sandbox and checks over TCP how it answers requests and how it
// shuts down. The Running fixture writes the configuration and the fake tool before launching the
// process, then holds the test back until the port listens; its teardown sends SIGTERM and expects
// status 0, so each test using it also checks a normal stop. The two Stop tests manage their own
// process, because they need a slow tool and must send the signal while a scrape is running.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteConfig();
    box.WriteTool("Cache Hits: 5\n");
    proc = std::make_unique<Process>(box, std::vector<std::string>{"--config=" + box.ConfigPath().string()});
    // A fatal failure here skips the test body, but TearDown still runs and dereferences proc, so
    // proc has to be assigned before this check.
    ASSERT_TRUE(proc->WaitListening(box.Port())) << proc->Stderr();
  }
  void TearDown() override {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
  }
  // Declared before proc so that it is destroyed after it: the process goes away before its
  // sandbox does.
  Sandbox box;
  std::unique_ptr<Process> proc;
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* contentType;  // empty: not checked
  const char* location;     // empty: no Location expected
};

// The query plays no part in choosing the route, but a trailing slash does: /metrics?x=1 is served
// while /metrics/ gives 404. Unclean paths are redirected with the query kept, so
// /a/../metrics?q=1 leads to /metrics?q=1.
TEST_F(Running, RoutesAnswerByPathWhateverTheMethod) {
  const RouteCase cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", ""},
      {"POST", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", ""},
      {"GET", "/metrics?x=1", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", ""},
      {"GET", "/", 200, "text/html; charset=UTF-8", ""},
      {"PURGE", "/?a=b", 200, "text/html; charset=UTF-8", ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", ""},
      {"DELETE", "/favicon.ico", 200, "image/x-icon", ""},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", ""},
      {"GET", "//metrics", 301, "", "/metrics"},
      {"GET", "/a/../metrics?q=1", 301, "", "/metrics?q=1"},
      {"GET", "/./favicon.ico", 301, "", "/favicon.ico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Request(box.Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // Tests the first character, so the redirect rows with an empty string skip this check.
    if (*c.contentType) {
      EXPECT_EQ(r.Header("content-type"), c.contentType);
    }
    if (*c.location) {
      EXPECT_EQ(r.Header("location"), c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(Running, AsteriskTargetIsABadRequest) {
  auto r = Request(box.Port(), "OPTIONS", "*");
  EXPECT_EQ(r.status, 400);
}

TEST_F(Running, HeadOnMetricsSendsHeadersOnlyButStillScrapes) {
  const int before = box.ToolRuns();
  auto r = Request(box.Port(), "HEAD", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(r.raw, Not(HasSubstr("exporter_status")));
  // One scrape runs the tool three times, so the count shows that HEAD does the full work of a GET
  // although no body is sent.
  EXPECT_EQ(box.ToolRuns(), before + 3);
}

TEST_F(Running, KeepAliveConnectionAnswersManyRequestsInTurn) {
  int fd = Connect(box.Port());
  ASSERT_GE(fd, 0);
  // Lives outside the request loop because one recv may return part of a response; the bytes
  // gathered so far must survive until the rest arrives.
  std::string pending;
  char buf[65536];
  for (int i = 0; i < 50; ++i) {
    const std::string req = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Read one whole response: headers, then Content-Length bytes.
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto r = ParseResponse(pending.substr(0, end + 4));
        size_t len = static_cast<size_t>(std::stoul(r.Header("content-length")));
        // The 4 is the length of the blank-line separator. With end at 120 and a 4286-byte body,
        // the response is complete once 4410 bytes are pending.
        if (pending.size() >= end + 4 + len) {
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(len, 4286u);
          pending.erase(0, end + 4 + len);
          break;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "connection closed at request " << i;
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
}

TEST(Stop, RequestInFlightFinishesInsideTheDeadline) {
  Sandbox box;
  box.WriteConfig();
  box.WriteTool("Cache Hits: 7\n", 0, 0.1);  // three runs: about 0.3 s
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port()));
  HttpResponse r;
  std::thread scrape([&] { r = Get(box.Port(), "/metrics"); });
  // The signal must not go out before the tool has started, or there would be no request in flight
  // to wait for.
  ASSERT_TRUE(WaitFor(box.Dir() / "tool-runs", "run"));
  p.Signal(SIGTERM);
  // The thread writes r, so r may be read only after this join.
  scrape.join();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("cache_info{type=\"hits\"} 7"));
  EXPECT_THAT(box.Log(), HasSubstr("Server gracefully stopped"));
}

TEST(Stop, RequestOutlastingTheDeadlineIsLeftBehind) {
  Sandbox box;
  box.WriteConfig();
  // A single run already outlasts the 8 s limit checked below, so a stop that waited for the
  // scrape could not pass.
  box.WriteTool("Cache Hits: 7\n", 0, 10);
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port()));
  std::thread scrape([&] { Get(box.Port(), "/metrics"); });
  ASSERT_TRUE(WaitFor(box.Dir() / "tool-runs", "run"));
  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  // Taken before the join, so that time the client thread needs to finish is not counted as part
  // of the stop.
  const auto took = std::chrono::steady_clock::now() - start;
  scrape.join();
  EXPECT_LT(took, 8s) << "the stop waited for the request";
  const std::string log = box.Log();
  EXPECT_THAT(log, HasSubstr("[WARNING]"));
  EXPECT_THAT(log, HasSubstr("Server shutdown timed out"));
  EXPECT_THAT(log, HasSubstr("Exit exporter server completed"));
  EXPECT_EQ(p.Stderr().find("Server shutdown"), std::string::npos);
}

}  // namespace
}  // namespace e2e

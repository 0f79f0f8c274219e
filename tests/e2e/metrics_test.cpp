// What a scraper sees: the exposition, the tool's failures in the log, the
// rate limit, and the optional process collectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decompress.h"
#include "fixtures/resolver.h"
#include "harness.h"

namespace e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using fixtures::kToolOutput;

using fixtures::kExposition;

// Scrapes a running service over HTTP and compares the body, the headers, the log and the number
// of tool runs. Started writes the configuration and the fake tool before it launches the process,
// since both must be in place by then, and stops the process again when it goes out of scope. A
// constructor cannot use ASSERT macros, so it stores the outcome in ok, which the tests check
// before their first request. Tool runs are counted per sandbox, so the expected numbers cover
// just the requests of one test.
struct Started {
  explicit Started(const std::string& extraConfig = "", std::vector<std::string> args = {},
                   const std::string& tool = kToolOutput) {
    box.WriteConfig(extraConfig);
    box.WriteTool(tool);
    args.push_back("--config=" + box.ConfigPath().string());
    proc = std::make_unique<Process>(box, args);
    ok = proc->WaitListening(box.Port());
  }
  // Waiting here ensures the process has ended before the members, the sandbox among them, are
  // destroyed. The exit status is not checked.
  ~Started() {
    proc->Signal(SIGTERM);
    proc->Wait();
  }
  Sandbox box;
  std::unique_ptr<Process> proc;
  bool ok = false;
};

TEST(Exposition, AllNineStatisticsGiveTheEighteenLines) {
  Started s;
  ASSERT_TRUE(s.ok) << s.proc->Stderr();
  auto r = Get(s.box.Port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kExposition);
  EXPECT_FALSE(r.Has("content-encoding"));
  // One scrape costs three tool runs; the other run counts in these tests are multiples of this.
  EXPECT_EQ(s.box.ToolRuns(), 3);
}

TEST(Exposition, GzipIsNegotiated) {
  Started s;
  ASSERT_TRUE(s.ok);
  auto r = Get(s.box.Port(), "/metrics", {"Accept-Encoding: gzip"});
  EXPECT_EQ(r.Header("content-encoding"), "gzip");
  EXPECT_EQ(tarvik_test::Gunzip(r.body), kExposition);
}

TEST(Exposition, MissingToolLeavesOnlyTheStatusAndTwelveErrorLines) {
  Started s;
  ASSERT_TRUE(s.ok);
  // Removed after the service is up, so the failure happens during the scrape and not at start-up.
  fs::remove(s.box.Dir() / "bin" / "systemd-resolve");
  auto r = Get(s.box.Port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n");
  std::vector<std::string> errors;
  for (const auto& m : LogMessages(s.box.Log())) {
    if (m.rfind("[ERROR]", 0) == 0) errors.push_back(m);
  }
  // Twelve is the first failure plus the eleven rows below; the ASSERT also guards the indexing
  // that follows.
  ASSERT_EQ(errors.size(), 12u);
  // Row i describes errors[i + 1]. An empty row stands for another failed tool run with the same
  // text as errors[0], so the failures sit at 0, 4 and 9: one per run, followed by its three, four
  // and two statistics.
  const std::vector<std::string> rows = {"get Current Cache failed",
                                         "get Cache Hits failed",
                                         "get Cache Misses failed",
                                         "",
                                         "get Secure failed",
                                         "get Insecure failed",
                                         "get Bogus failed",
                                         "get Indeterminate failed",
                                         "",
                                         "get Current Transactions failed",
                                         "get Total Transactions failed"};
  EXPECT_THAT(errors[0], HasSubstr("[ERROR] Failed to get systemd-resolved stats: "));
  EXPECT_THAT(errors[0], HasSubstr("systemd-resolve"));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].empty()) {
      EXPECT_EQ(errors[i + 1], errors[0]);
    } else {
      EXPECT_EQ(errors[i + 1], "[ERROR] " + rows[i]);
    }
  }
}

TEST(Exposition, ConcurrentScrapesEachRunTheToolThreeTimes) {
  Started s;
  ASSERT_TRUE(s.ok);
  HttpResponse a, b;
  std::thread ta([&] { a = Get(s.box.Port(), "/metrics"); });
  std::thread tb([&] { b = Get(s.box.Port(), "/metrics"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.body, kExposition);
  EXPECT_EQ(b.body, kExposition);
  // Two scrapes at three runs each: overlapping requests do not share results.
  EXPECT_EQ(s.box.ToolRuns(), 6);
}

TEST(Exposition, ProcessCollectorOnlyWhenEnabled) {
  {
    Started s;
    ASSERT_TRUE(s.ok);
    EXPECT_THAT(Get(s.box.Port(), "/metrics").body, Not(HasSubstr("process_")));
  }
  // The inner block above has already stopped the first service, so the two do not run side by
  // side.
  Started s("", {"--enable-default-prom-reg"});
  ASSERT_TRUE(s.ok);
  const std::string body = Get(s.box.Port(), "/metrics").body;
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds"}) {
    // The leading newline ties the match to the start of a line.
    EXPECT_THAT(body, HasSubstr(std::string("\n# TYPE ") + name)) << name;
  }
  // Sorted in between the status and the transactions.
  EXPECT_LT(body.find("exporter_status 1"), body.find("process_"));
  EXPECT_LT(body.find("process_"), body.find("transactions_info"));
}

TEST(RateLimit, EmptyBucketAnswers429AndLeavesOtherPathsAlone) {
  // With an interval of one hour the bucket does not refill during the test: two scrapes empty it
  // and the third is refused.
  Started s("", {"--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=1h"});
  ASSERT_TRUE(s.ok) << s.proc->Stderr();
  EXPECT_EQ(Get(s.box.Port(), "/metrics").status, 200);
  EXPECT_EQ(Get(s.box.Port(), "/metrics").status, 200);
  auto limited = Get(s.box.Port(), "/metrics");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("content-type"), "text/html");
  EXPECT_EQ(limited.body, "rate limited");
  // Two accepted scrapes at three runs each.
  EXPECT_EQ(s.box.ToolRuns(), 6);  // the rejected request ran nothing
  EXPECT_EQ(Get(s.box.Port(), "/").status, 200);
  EXPECT_EQ(Get(s.box.Port(), "/favicon.ico").status, 200);
  const std::string log = s.box.Log();
  EXPECT_THAT(log, HasSubstr("ratelimit middleware init\n"));
  // The interval given as 1h is logged in its long form, 1h0m0s.
  EXPECT_THAT(log, HasSubstr("ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 2\n\n"));
}

TEST(RateLimit, UnusableLimiterIsLoggedAndScrapesStillWork) {
  // A size of 0 makes the limiter's set-up fail. The service must still start and answer scrapes,
  // leaving the error in the log as the sign that no limit applies.
  Started s("", {"--use_ratelimit", "--rate_limit_size=0"});
  ASSERT_TRUE(s.ok) << s.proc->Stderr();
  EXPECT_EQ(Get(s.box.Port(), "/metrics").status, 200);
  EXPECT_THAT(s.box.Log(), HasSubstr("ratelimit middleware init error: limit must be greater than zero"));
}

}  // namespace
}  // namespace e2e

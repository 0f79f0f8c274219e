/*
 * Tests the rate limiting middleware by putting it before a route that only counts its calls and
 * never answers. For each request, run compares that count before and after and records what came
 * through the reply, so a request passed on shows as no send and a refused one as one send.
 * Building the middleware writes log lines of its own, which matters to the tests that capture the
 * log.
 */
#include "web/rate_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "logger/capture.h"

namespace {

using namespace std::chrono_literals;

// The limiter in front of a route that counts the requests reaching it.
struct Limited {
  // Shared with the handler's lambda, so the count stays the same one when a Limited is copied or
  // moved.
  std::shared_ptr<int> passedOn = std::make_shared<int>(0);
  http::Handler handler;
};

Limited limit(std::shared_ptr<ratelimit::RateLimiter> limiter, std::chrono::nanoseconds interval, std::int64_t size) {
  Limited l;
  l.handler =
      web::RateLimit(std::move(limiter), interval, size, [n = l.passedOn](const http::Request&, http::Reply) { ++*n; });
  return l;
}

// Runs one request through it and reports what reached the connection.
struct Outcome {
  int sends = 0;
  http::Response res;
  // Whether the limiter stopped the request instead of passing it on.
  bool stopped = true;
};

Outcome run(const Limited& limited) {
  Outcome out;
  http::Request req{boost::beast::http::verb::get, "/metrics", 11};
  // The count adds up over all runs of one Limited, so only its change tells about this request.
  const int before = *limited.passedOn;
  // The reply writes to the local out by reference, so this works only for answers given before
  // the handler returns.
  limited.handler(req, http::Reply([&](http::Response&& res) {
                    ++out.sends;
                    out.res = std::move(res);
                  }));
  out.stopped = *limited.passedOn == before;
  return out;
}

TEST(RateLimitTest, PassesWhileTokensLastThen429) {
  // An hour's interval keeps new tokens from arriving while the test runs: two requests pass, then
  // both later ones are refused.
  auto limiter = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_TRUE(limiter.ok());
  const auto limited = limit(*limiter, 1h, 2);
  for (int i = 0; i < 2; ++i) {
    const Outcome passed = run(limited);
    EXPECT_FALSE(passed.stopped) << "request " << i;
    EXPECT_EQ(passed.sends, 0) << "request " << i;
  }
  for (int i = 0; i < 2; ++i) {
    const Outcome refused = run(limited);
    ASSERT_TRUE(refused.stopped);
    ASSERT_EQ(refused.sends, 1);
    EXPECT_EQ(refused.res.result_int(), 429u);
    EXPECT_EQ(refused.res[http::Field::content_type], "text/html");
    EXPECT_EQ(refused.res.body(), "rate limited");
  }
}

TEST(RateLimitTest, NullLimiterLetsEveryRequestThrough) {
  // With no limiter the size of 0 has no effect; it does not mean that nothing may pass.
  const auto limited = limit(nullptr, 1s, 0);
  for (int i = 0; i < 5; ++i) {
    const Outcome passed = run(limited);
    EXPECT_FALSE(passed.stopped);
    EXPECT_EQ(passed.sends, 0);
  }
}

// No request is run: both lines come from building the middleware. Durations are written in units,
// 90s as 1m30s, and a negative size is logged unchanged.
TEST(RateLimitTest, LogsInitWithTheOptionValues) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    std::string debugLine;
  };
  const Case cases[] = {
      {1s, 100, "ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 100\n"},
      {90s, 7, "ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7\n"},
      {500ms, -3, "ratelimit middleware init rateLimitInterval: 500ms, rateLimitSize: -3\n"},
  };
  for (const auto& c : cases) {
    logger::ScopedCapture cap;
    // The second expected entry is a debug one, so the level has to be lowered before the
    // middleware is built.
    logger::SetLevel(logger::Level::Debug);
    // The option values are logged, not the limiter's own settings.
    auto limiter = ratelimit::NewRateLimiter(1h, 1);
    ASSERT_TRUE(limiter.ok());
    (void)limit(*limiter, c.interval, c.size);
    const auto entries = cap.Entries();
    // Stops the test here if an entry is missing, before the indexing below reads past the end.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, logger::Level::Info);
    EXPECT_EQ(entries[0].message, "ratelimit middleware init");
    EXPECT_EQ(entries[1].level, logger::Level::Debug);
    EXPECT_EQ(entries[1].message, c.debugLine);
  }
}

TEST(RateLimitTest, RejectedRequestLogsNothing) {
  auto limiter = ratelimit::NewRateLimiter(1h, 1);
  ASSERT_TRUE(limiter.ok());
  // Built before the capture starts, or the init lines would be caught and the log would not be
  // empty.
  const auto limited = limit(*limiter, 1h, 1);
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Debug);
  // Takes the only token, so the next run is the refused one, answered once.
  EXPECT_EQ(run(limited).sends, 0);
  EXPECT_EQ(run(limited).sends, 1);
  EXPECT_THAT(cap.Messages(), ::testing::IsEmpty());
}

}  // namespace

/*
 * Checks the middleware returned by web::Ratelimit(): what it does to a request record, what it
 * sends and what it logs. Each request goes through run(), which uses a new record and writer, so
 * the only state carried from one request to the next lies in the middleware and its limiter. A
 * request that passes leaves the error unset and sends nothing; a refused one sets the error and
 * sends one response.
 */
#include "web/ratelimit_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "logger/capture.h"

namespace {

using namespace std::chrono_literals;

// Runs one middleware on a fresh request record and reports what reached the
// connection.
struct Outcome {
  int sends = 0;
  http::Response res;
  std::optional<utils::Error> error;
};

// The writer's callback holds a reference to the local outcome, so the middleware must finish with
// the writer before it returns. The error is copied out because the record ends with this
// function.
Outcome run(const web::HandlerFunc& middleware) {
  Outcome out;
  http::Request req{boost::beast::http::verb::get, "/metrics", 11};
  web::ResponseWriter writer([&](http::Response&& res) {
    ++out.sends;
    out.res = std::move(res);
  });
  web::Request record{req, writer, std::nullopt};
  middleware(record);
  out.error = record.Error;
  return out;
}

TEST(RatelimitMiddlewareTest, PassesWhileTokensLastThen429) {
  // An interval of one hour keeps new tokens from arriving while the test runs, so of four
  // requests the first two pass and the last two are refused.
  auto limiter = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_TRUE(limiter.ok());
  const auto middleware = web::Ratelimit(*limiter, 1h, 2);
  for (int i = 0; i < 2; ++i) {
    const Outcome passed = run(middleware);
    EXPECT_FALSE(passed.error.has_value()) << "request " << i;
    EXPECT_EQ(passed.sends, 0) << "request " << i;
  }
  for (int i = 0; i < 2; ++i) {
    const Outcome refused = run(middleware);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->Text(), "rate limited");
    ASSERT_EQ(refused.sends, 1);
    EXPECT_EQ(refused.res.result_int(), 429u);
    EXPECT_EQ(refused.res[http::Field::content_type], "text/html");
    EXPECT_EQ(refused.res.body(), "rate limited");
  }
}

TEST(RatelimitMiddlewareTest, NullLimiterLetsEveryRequestThrough) {
  // Without a limiter the option values limit nothing: all five requests pass even with a size of
  // 0.
  const auto middleware = web::Ratelimit(nullptr, 1s, 0);
  for (int i = 0; i < 5; ++i) {
    const Outcome passed = run(middleware);
    EXPECT_FALSE(passed.error.has_value());
    EXPECT_EQ(passed.sends, 0);
  }
}

TEST(RatelimitMiddlewareTest, LogsInitWithTheOptionValues) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    std::string debugLine;
  };
  // The interval is printed in mixed units, so 90s becomes 1m30s, and the size is printed as
  // given, even when negative.
  const Case cases[] = {
      {1s, 100, "ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 100\n"},
      {90s, 7, "ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7\n"},
      {500ms, -3, "ratelimit middleware init rateLimitInterval: 500ms, rateLimitSize: -3\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier entries out of the count of two. It is open while
    // the limiter is created, so that step must log nothing either.
    logger::ScopedCapture cap;
    logger::SetLevel(logger::Level::Debug);
    // The option values are logged, not the limiter's own settings.
    auto limiter = ratelimit::NewRateLimiter(1h, 1);
    ASSERT_TRUE(limiter.ok());
    (void)web::Ratelimit(*limiter, c.interval, c.size);
    const auto entries = cap.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, logger::Level::Info);
    EXPECT_EQ(entries[0].message, "ratelimit middleware init");
    EXPECT_EQ(entries[1].level, logger::Level::Debug);
    EXPECT_EQ(entries[1].message, c.debugLine);
  }
}

TEST(RatelimitMiddlewareTest, RejectedRequestLogsNothing) {
  auto limiter = ratelimit::NewRateLimiter(1h, 1);
  ASSERT_TRUE(limiter.ok());
  const auto middleware = web::Ratelimit(*limiter, 1h, 1);
  // Capturing starts after the middleware is built, which leaves its init entries out. The single
  // token then covers both paths: the first request passes and the second is refused.
  logger::ScopedCapture cap;
  logger::SetLevel(logger::Level::Debug);
  EXPECT_EQ(run(middleware).sends, 0);
  EXPECT_EQ(run(middleware).sends, 1);
  EXPECT_THAT(cap.Messages(), ::testing::IsEmpty());
}

}  // namespace

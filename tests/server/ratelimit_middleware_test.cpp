/*
 * Runs the middleware made by server::Ratelimit with no server or socket behind it. run() hands it
 * a new request record whose writer keeps the response, and the tests judge the outcome by the
 * recorded error and the number of sends. Since the record is new for each call, what carries over
 * between requests sits in the middleware and its limiter.
 */
#include "server/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs one middleware on a fresh request record and reports what reached the
// connection.
struct Outcome {
  int sends = 0;
  http::Response res;
  std::optional<utils::Error> error;
};

Outcome run(const server::HandlerFunc& middleware) {
  Outcome out;
  http::Request req{boost::beast::http::verb::get, "/metrics", 11};
  server::ResponseWriter writer([&](http::Response&& res) {
    ++out.sends;
    out.res = std::move(res);
  });
  const std::vector<server::HandlerFunc> chain{middleware};
  server::Request record{req, writer, std::nullopt, chain};
  middleware(record);
  out.error = record.Error;
  return out;
}

TEST(RatelimitMiddlewareTest, PassesWhileTokensLastThen429) {
  // An hour is far longer than the test, so no token comes back: requests 0 and 1 pass and the
  // next two are refused.
  auto limiter = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_TRUE(limiter.ok());
  const auto middleware = server::Ratelimit(*limiter, 1h, 2);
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
  // Five requests pass although the count is 0, so the missing limiter decides, not the numbers.
  const auto middleware = server::Ratelimit(nullptr, 1s, 0);
  for (int i = 0; i < 5; ++i) {
    const Outcome passed = run(middleware);
    EXPECT_FALSE(passed.error.has_value());
    EXPECT_EQ(passed.sends, 0);
  }
}

}  // namespace

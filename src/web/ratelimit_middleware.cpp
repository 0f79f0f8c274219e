/*
 * Turns a failed token take into a 429 answer whose body is the limiter's error text, and leaves
 * the request untouched otherwise.
 */
#include "web/ratelimit_middleware.h"

#include "logger/logger.h"
#include "utils/duration.h"

namespace web {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, std::chrono::nanoseconds optionInterval,
                      std::int64_t optionSize) {
  logger::Info("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 utils::FormatDuration(optionInterval), optionSize);
  if (!limiter) return [](Request&) {};
  return [limiter = std::move(limiter)](Request& req) {
    auto took = limiter->Get();
    if (took.ok()) return;
    // Fail takes the body from Error, so it must be set first.
    req.Error = took.error();
    req.Fail(429);
  };
}

}  // namespace web

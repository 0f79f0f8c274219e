#include "web/rate_limit.h"

#include <utility>

#include "logger/logger.h"
#include "utils/duration.h"

namespace web {
namespace {

// Fixed texts, the debug line's own line end included: operators' log
// searches and tests match them as they are.
constexpr const char* kInitLine = "ratelimit middleware init";
constexpr const char* kInitValuesFormat = "ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n";

}  // namespace

http::Handler RateLimit(std::shared_ptr<ratelimit::RateLimiter> limiter, std::chrono::nanoseconds optionInterval,
                        std::int64_t optionSize, http::Handler next) {
  logger::Info(kInitLine);
  logger::Debugf(kInitValuesFormat, utils::FormatDuration(optionInterval), optionSize);
  if (!limiter) return next;
  return [limiter = std::move(limiter), next = std::move(next)](const http::Request& req, http::Reply reply) {
    auto took = limiter->Get();
    if (took.ok()) {
      next(req, std::move(reply));
      return;
    }
    http::Response res;
    res.result(http::Status::too_many_requests);
    res.set(http::Field::content_type, "text/html");
    res.body() = took.error().Text();
    reply(std::move(res));
  };
}

}  // namespace web

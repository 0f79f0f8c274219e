// The token bucket in front of a route, as a handler around the route's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/types.h"
#include "ratelimit/ratelimit.h"

namespace web {

// Logs the init lines with the option values, then returns a handler that
// takes a token per request and passes it to next, or answers 429 with
// Content-Type text/html and "rate limited" as the whole body when there is
// none. A null limiter (one that could not be made) gives next itself: a
// failed limiter never turns into a fault.
http::Handler RateLimit(std::shared_ptr<ratelimit::RateLimiter> limiter, std::chrono::nanoseconds optionInterval,
                        std::int64_t optionSize, http::Handler next);

}  // namespace web

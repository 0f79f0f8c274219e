// The middleware that puts the token bucket in front of the metrics path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "ratelimit/ratelimit.h"
#include "web/request.h"

namespace web {

// Logs the init lines with the option values, then returns a middleware that
// takes a token per request and answers 429 "rate limited" when there is none.
// A null limiter (one that could not be made) gives a middleware that lets
// every request through, so a failed limiter never turns into a fault.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, std::chrono::nanoseconds optionInterval,
                      std::int64_t optionSize);

}  // namespace web

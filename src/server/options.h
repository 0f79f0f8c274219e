// Options of the HTTP side: the rate limiter and the optional collectors.
#pragma once

#include <chrono>
#include <cstdint>

#include "cli/option_table.h"

namespace server {

struct OptionSlots {
  const std::chrono::nanoseconds* rateLimitInterval = nullptr;
  const std::int64_t* rateLimitSize = nullptr;
  const bool* useRatelimit = nullptr;
  const bool* enableDefaultPromReg = nullptr;
};

// Appends rate_limit_interval, rate_limit_size, use_ratelimit and
// enable-default-prom-reg to table, in that order.
OptionSlots RegisterOptions(cli::OptionTable& table);
// The same for the process-wide table; the accessors read its slots.
void RegisterOptions();

std::chrono::nanoseconds RateLimitInterval();
std::int64_t RateLimitSize();
bool UseRatelimit();
bool EnableDefaultPromReg();

}  // namespace server

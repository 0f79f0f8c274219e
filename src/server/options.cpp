/*
 * Registers the rate limit and registry options and serves their values. The accessors read the
 * file-wide slots, which the RegisterOptions without arguments fills; before that call they return
 * zero or false.
 */
#include "server/options.h"

namespace server {
namespace {

OptionSlots slots;

}  // namespace

// Leaves the file-wide slots alone, so registering on another table does not change what the
// accessors return.
OptionSlots RegisterOptions(cli::OptionTable& table) {
  OptionSlots s;
  s.rateLimitInterval = table.Duration("rate_limit_interval", "rate limit interval", "1s");
  s.rateLimitSize = table.Integer("rate_limit_size", "rate limit size", "100");
  s.useRatelimit = table.Bool("use_ratelimit", "use rate limit");
  s.enableDefaultPromReg = table.Bool("enable-default-prom-reg", "enable default prom reg");
  return s;
}

void RegisterOptions() { slots = RegisterOptions(cli::Options()); }

std::chrono::nanoseconds RateLimitInterval() {
  return slots.rateLimitInterval ? *slots.rateLimitInterval : std::chrono::nanoseconds{0};
}
std::int64_t RateLimitSize() { return slots.rateLimitSize ? *slots.rateLimitSize : 0; }
bool UseRatelimit() { return slots.useRatelimit && *slots.useRatelimit; }
bool EnableDefaultPromReg() { return slots.enableDefaultPromReg && *slots.enableDefaultPromReg; }

}  // namespace server

#include "ratelimit/ratelimit.h"

namespace ratelimit {

RateLimiter::RateLimiter(Key, std::chrono::nanoseconds interval, std::int64_t size)
    : tokens_(size), size_(size), limit_(interval), created_(std::chrono::steady_clock::now()) {
  // Started last, once every field the task reads is in place.
  ticker_ = std::jthread([this](std::stop_token stop) { startRefreshTokens(std::move(stop)); });
}

utils::Status RateLimiter::Get() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return {};
  }
  return utils::Error("rate limited");
}

void RateLimiter::offer() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < size_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

void RateLimiter::startRefreshTokens(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Firings sit on the grid created_ + k * limit_, so the rhythm is the one set
  // at creation, not when the bucket last ran dry.
  // An interval near the largest duration would overflow the clock: such a
  // limiter simply never refills.
  const auto far = Clock::time_point::max() - created_;
  if (limit_ >= far) {
    std::unique_lock lock(sleepMu_);
    sleepCv_.wait(lock, stop, [] { return false; });
    return;
  }
  Clock::time_point next = created_ + limit_;
  std::unique_lock lock(sleepMu_);
  while (!stop.stop_requested()) {
    sleepCv_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    if (Clock::now() < next) continue;  // woke early
    offer();
    // A late wake-up yields one token, not one per grid point it slept past:
    // jump to the first grid point still ahead.
    const auto firings = (Clock::now() - created_) / limit_ + 1;
    if (limit_ >= (Clock::time_point::max() - created_) / firings) return;
    next = created_ + firings * limit_;
  }
}

utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size) {
  if (size <= 0) return utils::Error("limit must be greater than zero");
  if (interval <= std::chrono::nanoseconds::zero()) return utils::Error("invalid limit");
  return std::make_shared<RateLimiter>(RateLimiter::Key{}, interval, size);
}

}  // namespace ratelimit

// A token bucket shared by every client: it starts full, each request takes a
// token without waiting, and a refill task adds one token per interval up to
// the bucket size.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/result.h"

namespace ratelimit {

class RateLimiter {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only NewRateLimiter can make one; it checks the arguments first.
  RateLimiter(Key, std::chrono::nanoseconds interval, std::int64_t size);
  // Stops the refill task and waits for it.
  ~RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; "rate limited" when the bucket is empty. Never waits.
  utils::Status Get();

  // Tokens held right now (a snapshot; other threads may change it at once).
  std::int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }
  std::int64_t Size() const { return size_; }
  std::chrono::nanoseconds Limit() const { return limit_; }

 private:
  friend utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds, std::int64_t);

  // Adds one token unless the bucket is full; a token that finds it full is dropped.
  void offer();
  void startRefreshTokens(std::stop_token stop);

  std::atomic<std::int64_t> tokens_;
  const std::int64_t size_;
  const std::chrono::nanoseconds limit_;
  const std::chrono::steady_clock::time_point created_;
  // Only the refill task sleeps on these; takers never touch them.
  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  // Last member: destroyed first, so the task is gone before what it uses.
  std::jthread ticker_;
};

// Errors, in this order: size <= 0 "limit must be greater than zero",
// interval <= 0 "invalid limit". On success the refill task is running.
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size);

}  // namespace ratelimit

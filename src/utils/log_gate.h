// Events of one kind that each call for a log line, at a rate the outside
// world decides (a client, a peer, a flood): every event is counted, and at
// most one line a period is let through, carrying the count, so that how
// often something happens never decides how much the log takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace utils {

class LogGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr Clock::duration kDefaultPeriod = std::chrono::seconds(1);

  LogGate() : LogGate(kDefaultPeriod) {}
  explicit LogGate(Clock::duration period, Now now = &Clock::now) : period_(period), now_(std::move(now)) {}
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Counts one event. When a line may be written for it, the count of
  // events of this kind so far, this one included; else nothing. The first
  // event always passes. Safe from any thread.
  std::optional<std::uint64_t> Take() {
    std::lock_guard lock(mu_);
    ++count_;
    const auto now = now_();
    if (passed_ && now - last_ < period_) return std::nullopt;
    passed_ = true;
    last_ = now;
    return count_;
  }

 private:
  const Clock::duration period_;
  const Now now_;
  std::mutex mu_;  // guards everything below
  std::uint64_t count_ = 0;
  bool passed_ = false;
  Clock::time_point last_{};
};

}  // namespace utils

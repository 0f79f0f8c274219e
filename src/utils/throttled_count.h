// A count of an event that may repeat without end (a refusal, a dropped
// request), and when to tell it: the first at once, then at most once an
// interval. Each telling carries the count since the start, which covers the
// ones not told, so a burst costs one log line however long it is and the
// line still says how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace utils {

// A plain record: whoever counts from several threads guards it with a lock
// of their own.
class ThrottledCount {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kEvery = std::chrono::seconds(1);

  explicit ThrottledCount(Clock::duration every = kEvery) : every_(every) {}

  // Counts one event at now. The count to tell, when it is time to tell it.
  std::optional<std::uint64_t> Add(Clock::time_point now = Clock::now()) {
    ++count_;
    if (count_ > 1 && now - lastTold_ < every_) return std::nullopt;
    lastTold_ = now;
    return count_;
  }

  std::uint64_t Count() const { return count_; }

 private:
  Clock::duration every_;
  std::uint64_t count_ = 0;
  Clock::time_point lastTold_{};
};

}  // namespace utils

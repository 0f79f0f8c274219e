#include "utils/log_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = utils::LogGate::Clock;

// One line a period, whatever the rate: the first event at once, then the
// first one a whole period after the last line; each line counts every event
// so far, those without a line of their own included.
TEST(LogGate, OneLineAPeriodCountingEveryEvent) {
  Clock::time_point now = Clock::time_point{} + 1h;
  utils::LogGate gate(1s, [&now] { return now; });
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    std::optional<std::uint64_t> line;
  };
  const Step steps[] = {
      {0ms, 1},               // the first passes
      {0ms, std::nullopt},    // a burst behind it does not
      {999ms, std::nullopt},  // nor does the period's last moment
      {1ms, 4},               // a period after the last line: the count so far
      {10ms, std::nullopt},   //
      {5s, 6},                // after a quiet spell, at once again
      {1s, 7},                // a period after the last line, not after the last event
  };
  int i = 0;
  for (const auto& s : steps) {
    now += s.after;
    EXPECT_EQ(gate.Take(), s.line) << "step " << i;
    ++i;
  }
}

TEST(LogGate, CountsEveryEventFromEveryThread) {
  Clock::time_point now = Clock::time_point{} + 1h;
  utils::LogGate gate(1s, [&now] { return now; });
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  std::vector<int> passed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&gate, &passed, t] {
      for (int i = 0; i < kEach; ++i) {
        if (gate.Take()) ++passed[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& t : threads) t.join();
  int lines = 0;
  for (int p : passed) lines += p;
  EXPECT_EQ(lines, 1) << "the clock never moved: only the first event has a line";
  now += 1s;
  EXPECT_EQ(gate.Take(), std::uint64_t{kThreads * kEach + 1});
}

}  // namespace

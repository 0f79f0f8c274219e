#include "utils/throttled_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = utils::ThrottledCount::Clock;

// The first event is told at once; within the interval after a telling none
// is; the first one after it is told with every one counted meanwhile.
TEST(ThrottledCount, TellsTheFirstThenAtMostOnceAnIntervalWithTheWholeCount) {
  utils::ThrottledCount count(1s);
  const Clock::time_point t0 = Clock::now();
  struct Step {
    Clock::duration at;
    std::optional<std::uint64_t> told;
  };
  const Step steps[] = {
      {0ms, 1}, {1ms, std::nullopt}, {500ms, std::nullopt}, {999ms, std::nullopt}, {1000ms, 5}, {1001ms, std::nullopt},
      {5s, 7},  {5s, std::nullopt},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(count.Add(t0 + s.at), s.told) << "at " << std::chrono::duration<double>(s.at).count() << " s";
  }
  EXPECT_EQ(count.Count(), 8u);
}

}  // namespace

/*
 * Checks a token bucket that starts full, gives one token per successful Get and regains one at
 * each firing of its interval. The tests build limiters with mustMake, empty them with drain and
 * wait for a refill with takeWithin. Intervals are picked to fit the claim: very long where no
 * refill may disturb a count, short where refills have to happen.
 */
#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ratelimit::NewRateLimiter;

// Gives null after recording the failure, so callers assert the pointer before using it.
std::shared_ptr<ratelimit::RateLimiter> mustMake(std::chrono::nanoseconds interval, std::int64_t size) {
  auto made = NewRateLimiter(interval, size);
  EXPECT_TRUE(made.ok()) << made.error().Text();
  return made.ok() ? *made : nullptr;
}

// Stops at the first refusal, so the count is exact only if no refill arrives while it runs.
int drain(ratelimit::RateLimiter& rl) {
  int taken = 0;
  while (rl.Get().ok()) ++taken;
  return taken;
}

// Polls until a token can be taken or the generous limit passes.
bool takeWithin(ratelimit::RateLimiter& rl, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (rl.Get().ok()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(NewRateLimiterTest, RejectsBadArgumentsSizeFirst) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    const char* want;
  };
  // The row with 0s and size 0 is wrong in both ways and must get the size message, which fixes
  // the order of the checks.
  const Case cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -5, "limit must be greater than zero"},
      {0s, 10, "invalid limit"},
      {-1s, 10, "invalid limit"},
      {0s, 0, "limit must be greater than zero"},
      {-1ns, -1, "limit must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto made = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(made.ok()) << c.interval.count() << "ns size " << c.size;
    EXPECT_EQ(made.error().Text(), c.want) << c.interval.count() << "ns size " << c.size;
  }
}

TEST(NewRateLimiterTest, StartsFullWithItsSettings) {
  // Each limiter is destroyed at the end of its round: its refill task must
  // stop at once, also with an interval too long to ever fire.
  const std::pair<std::chrono::nanoseconds, std::int64_t> cases[] = {
      {1ns, 1}, {1s, 100}, {24h, 7}, {std::chrono::nanoseconds::max(), 1}};
  for (const auto& [interval, size] : cases) {
    auto rl = mustMake(interval, size);
    ASSERT_TRUE(rl);
    EXPECT_EQ(rl->Size(), size);
    EXPECT_EQ(rl->Limit(), interval);
    EXPECT_LE(rl->Available(), size);
    // At 1ns, refills can arrive during the drain, so the number taken is not fixed.
    if (interval > 1ms) {
      EXPECT_EQ(drain(*rl), size);
    }
  }
}

TEST(RateLimiterTest, BurstThenOneTokenPerFiring) {
  auto rl = mustMake(200ms, 3);
  ASSERT_TRUE(rl);
  // The takes up to the fourth have to finish before the first firing at 200ms, or a refill would
  // let the fourth through.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl->Get().ok()) << "take " << i;
  auto fourth = rl->Get();
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error().Text(), "rate limited");

  // The next firing brings back exactly one token.
  ASSERT_TRUE(takeWithin(*rl, 2s));
  // Had the firing filled the bucket back to 3, this take would succeed.
  EXPECT_FALSE(rl->Get().ok());
}

TEST(RateLimiterTest, IdleBucketNeverExceedsItsSize) {
  auto rl = mustMake(10ms, 3);
  ASSERT_TRUE(rl);
  ASSERT_EQ(drain(*rl), 3);
  // Many firings pass while nothing is taken; only three tokens fit.
  std::this_thread::sleep_for(200ms);
  // 200ms at 10ms each is about 20 firings, yet the bucket stops at 3.
  EXPECT_EQ(rl->Available(), 3);
  EXPECT_EQ(drain(*rl), 3);
}

TEST(RateLimiterTest, ConcurrentTakersShareExactlyTheSize) {
  constexpr int kSize = 1000;
  constexpr int kThreads = 8;
  constexpr int kTriesEach = 400;  // 3200 attempts for 1000 tokens
  auto rl = mustMake(1h, kSize);   // no refill during the test
  ASSERT_TRUE(rl);
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  // Holds early threads back until all are started, so their takes overlap.
  std::atomic<bool> go{false};
  {
    // The threads are joined when this vector goes out of scope, so the totals below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kTriesEach; ++i) {
          if (rl->Get().ok()) {
            granted.fetch_add(1);
          } else {
            refused.fetch_add(1);
          }
        }
      });
    }
    go.store(true);
  }
  EXPECT_EQ(granted.load(), kSize);
  // 8 * 400 - 1000 = 2200 refusals: no token is granted twice and none is lost.
  EXPECT_EQ(refused.load(), kThreads * kTriesEach - kSize);
  EXPECT_EQ(rl->Available(), 0);
}

}  // namespace

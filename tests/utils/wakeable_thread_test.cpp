#include "utils/wakeable_thread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace utils {
namespace {

// The body waits on nothing but the wake-up, for far longer than any test
// runs: only the stop's write can end it.
void WaitForWake(int fd, std::atomic<int>& ended) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 600000);
  ended.store(n == 1 && (p.revents & POLLIN) != 0 ? 1 : -1);
}

TEST(WakeableThread, StopEndsABodyWaitingOnlyForTheWakeUp) {
  std::atomic<int> ended{0};
  WakeableThread t;
  ASSERT_TRUE(t.Start("the test", [&](int fd) { WaitForWake(fd, ended); }));
  EXPECT_TRUE(t.Running());
  const auto before = std::chrono::steady_clock::now();
  t.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(t.Running());
  t.Stop();  // a second stop has nothing to do
}

TEST(WakeableThread, StartsAgainAfterAStopAndOnlyOnceWhileRunning) {
  std::atomic<int> ended{0};
  std::atomic<int> bodies{0};
  WakeableThread t;
  auto body = [&](int fd) {
    ++bodies;
    WaitForWake(fd, ended);
  };
  ASSERT_TRUE(t.Start("the test", body));
  ASSERT_TRUE(t.Start("the test", body));  // already running: no second thread
  t.Stop();
  EXPECT_EQ(bodies.load(), 1);
  ended = 0;
  ASSERT_TRUE(t.Start("the test", body));
  // A wake-up left written by the last stop would end the new body at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.load(), 0);
  t.Stop();
  EXPECT_EQ(bodies.load(), 2);
  EXPECT_EQ(ended.load(), 1);
}

TEST(WakeableThread, DestructorStopsTheThread) {
  std::atomic<int> ended{0};
  {
    WakeableThread t;
    ASSERT_TRUE(t.Start("the test", [&](int fd) { WaitForWake(fd, ended); }));
  }
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace utils

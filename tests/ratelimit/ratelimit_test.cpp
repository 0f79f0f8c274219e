#include "ratelimit/ratelimit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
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

// The threads of this process, by id.
std::set<pid_t> threads() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Holds one thread of this process in a signal handler until released, as a
// stopped process or a loaded host holds it: its timers run out meanwhile,
// and it wakes late. One at a time.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) {
    int held[2];
    int release[2];
    if (::pipe2(held, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(held[0]);
      ::close(held[1]);
      return;
    }
    fds_ = {held[0], held[1], release[0], release[1]};
    heldWrite_ = held[1];
    releaseRead_ = release[0];
    struct sigaction sa {};
    sa.sa_handler = &hold;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR1, &sa, &saved_) != 0) return;
    installed_ = true;
    if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1) != 0) return;
    pollfd p{held[0], POLLIN, 0};
    char byte = 0;
    held_ = ::poll(&p, 1, 30'000) == 1 && ::read(held[0], &byte, 1) == 1;
  }
  ~HeldThread() {
    Release();
    if (installed_) ::sigaction(SIGUSR1, &saved_, nullptr);
    for (int fd : fds_) ::close(fd);
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  // True once the thread is in the handler.
  bool Held() const { return held_; }
  void Release() {
    if (!held_) return;
    const char byte = 1;
    if (::write(fds_[3], &byte, 1) == 1) held_ = false;
  }

 private:
  static void hold(int) {
    const int saved = errno;  // the held thread's own, as it was
    char byte = 1;
    (void)!::write(heldWrite_.load(), &byte, 1);
    (void)!::read(releaseRead_.load(), &byte, 1);
    errno = saved;
  }

  static inline std::atomic<int> heldWrite_{-1};
  static inline std::atomic<int> releaseRead_{-1};
  std::vector<int> fds_;
  struct sigaction saved_ {};
  bool installed_ = false;
  bool held_ = false;
};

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

// Refills keep to the grid set at creation, also after a wake-up that came
// late (a stopped process, a loaded host): the late one brings its token,
// and the next comes at the next grid point, not an interval after the late
// wake-up, which would shift the rhythm for good.
TEST(RateLimiterTest, RefillsStayOnTheirGridAfterALateWakeUp) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = 400ms;
  // Sanitizer runtimes may start a thread of their own at the first thread
  // made; then the limiter's is the only one that comes.
  std::thread([] {}).join();
  const auto before = threads();
  const auto createdFrom = Clock::now();
  auto rl = mustMake(kInterval, 1);
  const auto createdBy = Clock::now();
  ASSERT_TRUE(rl);
  std::vector<pid_t> refill;
  for (pid_t id : threads()) {
    if (before.count(id) == 0) refill.push_back(id);
  }
  ASSERT_EQ(refill.size(), 1u) << "the refill thread is not to be told apart";

  HeldThread held(refill[0]);
  ASSERT_TRUE(held.Held());
  drain(*rl);
  // Held past two firings, released halfway between grid points.
  std::this_thread::sleep_until(createdFrom + 5 * kInterval / 2);
  held.Release();
  ASSERT_TRUE(takeWithin(*rl, 10s)) << "no token after the late wake-up";

  const auto until = Clock::now() + 10s;
  while (!rl->Get().ok() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  const auto next = Clock::now();
  ASSERT_LT(next, until) << "no token after the late one";
  // Due at creation + 3 intervals; off the grid, it would come half an
  // interval later. A quarter of an interval is slack for a loaded host.
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(next - (createdBy + 3 * kInterval));
  EXPECT_LT(late, kInterval / 4) << "the token after the late wake-up came " << late.count()
                                 << " ms after its grid point";
  EXPECT_GE(next, createdFrom + 3 * kInterval) << "a token came before its grid point";
}

}  // namespace

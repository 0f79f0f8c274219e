// The signal task runs in a child process: it never returns and keeps the
// signals caught for the rest of the process.
#include "service/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Signals sent the moment the subscription is reported must reach the
// callback; the default action would end the child with the signal instead.
// A second signal after the callback is absorbed.
void signalTwiceRightAfterSubscribing(int signo) {
  std::atomic<int> calls{0};
  std::promise<void> subscribed;
  auto ready = subscribed.get_future();
  std::thread([&] { service::HandleSignals([&] { calls.fetch_add(1); }, [&] { subscribed.set_value(); }); }).detach();
  ready.wait();
  ::kill(::getpid(), signo);
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(::getpid(), signo);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::_exit(calls.load() == 1 ? 7 : 8);
}

TEST(HandleSignalsTest, CaughtFromTheMomentTheSubscriptionIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(signalTwiceRightAfterSubscribing(signo), ::testing::ExitedWithCode(7), "") << signo;
  }
}

}  // namespace

// The stop signals, each case in a child process of its own: blocking them
// changes the whole process for good.
#include "service/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A signal sent to the process while a thread started after the block is
// running reaches the wait, not that thread; the next one, with nobody
// waiting, ends nothing.
void waitTakesItThenASecondIsAbsorbed(int signo) {
  const service::StopSignals signals;
  std::thread other([] { std::this_thread::sleep_for(100ms); });
  std::thread sender([signo] { ::kill(::getpid(), signo); });
  const int got = signals.Wait();
  sender.join();
  ::kill(::getpid(), signo);
  std::this_thread::sleep_for(50ms);
  other.join();
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  ::_exit(got == signo && ::sigismember(&mask, signo) == 1 ? 7 : 8);
}

TEST(StopSignalsTest, TheWaitTakesOneAndASecondIsAbsorbed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(waitTakesItThenASecondIsAbsorbed(signo), ::testing::ExitedWithCode(7), "") << signo;
  }
}

// One that came while blocked ends the process when delivered, as it would
// have with nothing blocked; with none pending, delivering changes nothing.
void pendingThenDelivered(int signo) {
  const service::StopSignals signals;
  signals.DeliverPending();
  ::kill(::getpid(), signo);
  std::this_thread::sleep_for(20ms);
  signals.DeliverPending();
  ::_exit(9);
}

TEST(StopSignalsTest, APendingOneEndsTheProcessWhenDelivered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(pendingThenDelivered(signo), ::testing::KilledBySignal(signo), "") << signo;
  }
}

// Ignored by the parent, a pending one is dropped when delivered, and the
// block holds afterwards, so the wait still takes the next.
void ignoredThenWaited() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, nullptr);
  const service::StopSignals signals;
  ::kill(::getpid(), SIGTERM);
  signals.DeliverPending();
  std::thread sender([] { ::kill(::getpid(), SIGTERM); });
  const int got = signals.Wait();
  sender.join();
  ::_exit(got == SIGTERM ? 7 : 8);
}

TEST(StopSignalsTest, AnIgnoredPendingOneIsDroppedAndTheBlockHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ignoredThenWaited(), ::testing::ExitedWithCode(7), "");
}

}  // namespace

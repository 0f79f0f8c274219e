#include "service/stop_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace service {

StopSignals::StopSignals() {
  ::sigemptyset(&set_);
  ::sigaddset(&set_, SIGINT);
  ::sigaddset(&set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::DeliverPending() const {
  sigset_t pending;
  ::sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return;
  sigset_t came;
  ::sigemptyset(&came);
  for (const int signo : {SIGINT, SIGTERM}) {
    if (::sigismember(&pending, signo) == 1) ::sigaddset(&came, signo);
  }
  if (::sigisemptyset(&came) == 1) return;
  // Every other thread blocks it, so it is delivered to this one, before
  // pthread_sigmask returns.
  ::pthread_sigmask(SIG_UNBLOCK, &came, nullptr);
  // Still here: it was ignored, as it would have been with nothing blocked.
  ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::Wait() const {
  for (;;) {
    int signo = 0;
    if (::sigwait(&set_, &signo) == 0) return signo;
  }
}

}  // namespace service

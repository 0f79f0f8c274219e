// SIGINT and SIGTERM, the stop signals, are taken by waiting for them, not
// by a handler. They are blocked in the main thread before any other thread
// starts, so every thread inherits the block and none is ever interrupted or
// ended by one; the main thread then waits for them once serving has begun.
// The statistics tool does not inherit the block: a child starts with an
// empty mask and every signal at its default (resolver::Child).
#pragma once

#include <csignal>

namespace service {

class StopSignals {
 public:
  // Blocks both in the calling thread, and so in every thread it starts from
  // now on. Never undone: a signal that comes during the stop stays pending
  // and ends nothing.
  StopSignals();

  // A stop signal that came while they were blocked takes its default effect
  // now, which ends the process (unless the parent set it to be ignored).
  // For the end of set-up: until serving begins, a stop signal ends the
  // process as if nothing caught it, with no stop steps.
  void DeliverPending() const;

  // Waits for one of them and returns its number.
  int Wait() const;

 private:
  sigset_t set_{};
};

}  // namespace service

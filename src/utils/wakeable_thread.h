// A thread of its own whose body waits on descriptors, and a way to end it
// from outside at once: an eventfd the body polls beside its own, which a
// stop writes once. The body returns when that descriptor is readable, so
// a stop never waits for more than the body's longest wait on anything else.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "utils/fd.h"
#include "utils/result.h"

namespace utils {

class WakeableThread {
 public:
  // Given the descriptor to poll for the stop.
  using Body = std::function<void(int wakeFd)>;

  WakeableThread() = default;
  // Stops the thread if it runs.
  ~WakeableThread() { Stop(); }
  WakeableThread(const WakeableThread&) = delete;
  WakeableThread& operator=(const WakeableThread&) = delete;

  // Starts body on a new thread; nothing if one runs. `what` names the
  // thread in the error, as "the probe" in "cannot start the probe's thread".
  Status Start(std::string_view what, Body body);
  // Wakes the thread and joins it; nothing if none runs.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  Fd wake_;
  std::thread thread_;
};

}  // namespace utils

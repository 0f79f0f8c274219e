// A one-shot event without data: firing it releases every waiter at once and
// keeps it released.
#pragma once

#include <condition_variable>
#include <mutex>

namespace service {

class ExitSignal {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace service

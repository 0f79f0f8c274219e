// A resolver that takes lookups and never answers them, for the probe's
// tests: it owns the resolver's name on a bus, serves ResolveHostname by
// counting the call and sending no reply, and hears when a caller leaves the
// bus. The bus passes on everything a caller sent before it says the caller
// left, so once a caller is gone its count is final. The bus daemon holds a
// caller to 128 calls left unanswered; further ones it refuses itself.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resolver/bus_names.h"

namespace testing_systemd {

class SilentResolver {
 public:
  explicit SilentResolver(const std::string& address) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return;
    bus_ = raw;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    vtable_ = {SD_BUS_VTABLE_START(0), SD_BUS_METHOD("ResolveHostname", "isit", "a(iiay)st", onLookup, 0),
               SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, resolver::kResolvedObject, resolver::kResolvedManager, vtable_.data(),
                                 this) < 0) {
      return;
    }
    if (sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", onOwnerChanged, this) < 0) {
      return;
    }
    if (sd_bus_request_name(bus_, resolver::kResolvedService, 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~SilentResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  bool Ready() const { return ready_; }

  // ResolveHostname calls taken so far.
  int Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  // Waits up to limit until n calls have come; false when fewer have.
  bool WaitLookups(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lookups_ >= n; });
  }

  // Waits up to limit until every caller that looked a name up has left the
  // bus; false when one is still there.
  bool WaitCallersGone(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] {
      for (const auto& caller : callers_) {
        if (gone_.count(caller) == 0) return false;
      }
      return true;
    });
  }

 private:
  static int onLookup(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* r = static_cast<SilentResolver*>(self);
    {
      std::lock_guard lock(r->mu_);
      ++r->lookups_;
      if (const char* sender = sd_bus_message_get_sender(m)) r->callers_.insert(sender);
    }
    r->cv_.notify_all();
    return 1;  // handled, and no reply is ever sent
  }

  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* r = static_cast<SilentResolver*>(self);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (newOwner == nullptr || *newOwner != '\0') return 0;
    {
      std::lock_guard lock(r->mu_);
      r->gone_.insert(name);
    }
    r->cv_.notify_all();
    return 0;
  }

  std::vector<sd_bus_vtable> vtable_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int lookups_ = 0;
  std::set<std::string> callers_;
  std::set<std::string> gone_;
};

}  // namespace testing_systemd

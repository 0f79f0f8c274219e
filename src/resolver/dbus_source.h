// Reads the resolver's statistics from systemd-resolved itself, as properties
// of org.freedesktop.resolve1.Manager on the system bus, without starting a
// process. The map holds the same nine names the statistics tool prints, so
// the metric families cannot tell the two sources apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resolver/systemd_resolved.h"

typedef struct sd_bus sd_bus;  // NOLINT(modernize-use-using): matches sd-bus's own declaration

namespace resolver {

// The bus the source talks to when none is given: DBUS_SYSTEM_BUS_ADDRESS if
// set, else the standard system bus socket. Read on every connect.
std::string SystemBusAddress();

struct DbusOptions {
  // Bound on one Get as a whole: waiting for an earlier Get on the shared
  // connection, connecting and authenticating, and the three property reads.
  // A stuck bus costs a scrape at most this long per family.
  std::chrono::milliseconds deadline{2000};
  // Bus address in D-Bus notation; empty means SystemBusAddress().
  std::string address;
};

class DbusStatsSource final : public StatsSource {
 public:
  explicit DbusStatsSource(DbusOptions options = {});
  ~DbusStatsSource() override;
  DbusStatsSource(const DbusStatsSource&) = delete;
  DbusStatsSource& operator=(const DbusStatsSource&) = delete;

  // One round trip reading the three statistics properties, ending at the
  // source's own deadline or the scrape's, whichever comes first. Failures are
  // logged as "Failed to get systemd-resolved stats: " plus the bus's error
  // text; the map then holds whatever properties did arrive.
  using StatsSource::Get;
  Stats Get(Scrape& scrape) const override;

 private:
  struct BusUnref {
    void operator()(sd_bus* bus) const;
  };
  using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

  // Waits until no other Get uses the connection, or until deadline.
  bool acquire(std::chrono::steady_clock::time_point deadline) const;
  void release() const;
  // The reads themselves, on the connection this Get holds.
  void read(Stats& stats, std::vector<std::string>& errors, std::chrono::steady_clock::time_point deadline) const;

  DbusOptions options_;
  // One connection serves every Get in turn; it is dropped after any failure
  // of the connection itself and made afresh by the next Get. busy_ (under
  // mu_) marks it taken; the Get holding it uses bus_ without mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  mutable bool busy_ = false;
  mutable BusPtr bus_;
};

}  // namespace resolver

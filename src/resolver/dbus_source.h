// Reads systemd-resolved itself over the system bus, without starting a
// process: the statistics as properties of org.freedesktop.resolve1.Manager,
// and with them the resolver's settings and its links. The statistics map
// holds the same nine names the statistics tool prints, so the metric
// families cannot tell the two sources apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/bus_decode.h"
#include "resolver/systemd_resolved.h"

typedef struct sd_bus sd_bus;  // NOLINT(modernize-use-using): matches sd-bus's own declaration

namespace resolver {

// The bus the source talks to when none is given: DBUS_SYSTEM_BUS_ADDRESS if
// set, else the standard system bus socket. Read on every connect.
std::string SystemBusAddress();

// Whether address is one unix socket path (unix:path=...) at which no socket
// exists: no bus can answer there, and nothing need be tried. False for any
// other address (an abstract socket, a list of addresses, another
// transport), which only a connect can tell.
bool NoSocketAt(std::string_view address);

struct DbusOptions {
  // Bound on one reading as a whole: waiting for an earlier one on the shared
  // connection, connecting and authenticating, and the calls. A scrape reads
  // once, so a stuck bus costs a scrape at most this long.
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

  // The scrape's reading, taken by its first call: one GetAll of the manager
  // and, with it, the list of link objects and a GetAll of each (one round
  // trip while the links stay those of the last reading), ending at
  // the source's own deadline or the scrape's, whichever comes first. The
  // reading then holds whatever did arrive.
  //
  // A reading fails when it has not all nine statistics or met an error.
  // The first failing reading logs one line, at error "Failed to get
  // systemd-resolved stats: " and the bus's error text (at warning "Failed to
  // get systemd-resolved stats over the bus, running systemd-resolve
  // instead: " when Scrape::toolAfterBus is set); the failing readings after
  // it log nothing, and the first whole one after them logs at info how many
  // failed. The families log no line per missing statistic.
  using StatsSource::Get;
  Stats Get(Scrape& scrape) const override;
  const BusReading* Reading(Scrape& scrape) const override;
  bool ReportsMissing(Scrape& /*scrape*/) const override { return true; }

  // The address the next connect uses.
  std::string Address() const;

 private:
  struct BusUnref {
    void operator()(sd_bus* bus) const;
  };
  using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

  // Waits until no other reading uses the connection, or until deadline.
  bool acquire(std::chrono::steady_clock::time_point deadline) const;
  void release() const;
  const BusReading& take(Scrape& scrape) const;
  // The calls themselves, on the connection this reading holds. allowed is
  // how long the reading was given, for the timed-out message.
  void read(BusReading& reading, std::vector<std::string>& errors, std::chrono::steady_clock::time_point deadline,
            std::chrono::milliseconds allowed) const;
  // Logs where the readings start or stop failing.
  void report(const BusReading& reading, const std::vector<std::string>& errors, bool toolAfterBus) const;

  DbusOptions options_;
  // One connection serves every reading in turn; it is dropped after any failure
  // of the connection itself and made afresh by the next reading. busy_ (under
  // mu_) marks it taken; the reading holding it uses bus_ without mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  mutable bool busy_ = false;
  mutable BusPtr bus_;
  // The link objects the last listing named, asked ahead by the next reading;
  // used like bus_.
  mutable std::vector<LinkNode> links_;
  // Readings that failed since the last whole one.
  mutable std::mutex reportMu_;
  mutable std::uint64_t failed_ = 0;
};

}  // namespace resolver

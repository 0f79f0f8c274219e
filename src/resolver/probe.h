// The lookup probe: resolves a few names through systemd-resolved, on a
// schedule of its own, and keeps what came of each lookup. The resolver's
// statistics say how much work it did; the probe says how well the path
// every program on the host takes (cache, DNSSEC, per-link routing) answers.
// It asks the way programs do: over the resolver's varlink socket, as
// nss-resolve does, when that socket is there, else over the bus. Scrapes
// only read the figures kept here: their cost and the probe's load on the
// resolver do not depend on how often anyone scrapes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expose/histogram.h"
#include "utils/result.h"
#include "utils/wakeable_thread.h"

namespace resolver {

// What came of one lookup, as the series label it.
enum class ProbeResult : std::size_t {
  Success,
  Nxdomain,
  NoData,
  Servfail,
  DnssecFailed,
  Timeout,
  NoServers,
  Other,
};
inline constexpr std::size_t kProbeResultCount = 8;

// The result's label value: "success", "nxdomain", "no_data", ...
std::string_view ProbeResultName(ProbeResult result);

// The result an error reply to ResolveHostname stands for, by the bus error's
// name. See probe.cpp for the table.
ProbeResult ClassifyResolveError(std::string_view errorName);

// The same for an error reply to varlink's io.systemd.Resolve.ResolveHostname:
// its name, and the answer code a DNSError carries.
ProbeResult ClassifyVarlinkResolveError(std::string_view errorName, std::optional<std::int64_t> rcode);

// Bits of ResolveHostname's flags, as org.freedesktop.resolve1(5) documents
// them: on the way in, "do not answer from the cache"; on the way out, "the
// answer was authenticated" (DNSSEC-validated, or never left the host).
inline constexpr std::uint64_t kResolveNoCache = std::uint64_t{1} << 12;
inline constexpr std::uint64_t kResolveAuthenticated = std::uint64_t{1} << 9;

// Upper bounds of the duration buckets, in seconds: from well inside a cache
// hit to the longest timeout worth setting.
inline constexpr std::array<double, 13> kProbeBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,    0.25,  0.5,    1,     2.5,  5};

// Lookup durations of one name, in the classic buckets above. Not locked:
// ProbeFigures holds it under its own lock.
// What one name's lookups came to so far.
struct ProbeNameFigures {
  std::array<std::uint64_t, kProbeResultCount> results{};
  std::uint64_t authenticated = 0;
  // Wall-clock time of the last success, seconds since the epoch.
  std::optional<double> lastSuccess;
  // Lookups that got an answer, timed; those that timed out are left out.
  expose::HistogramCounts durations{std::vector<double>(kProbeBuckets.begin(), kProbeBuckets.end())};
};

// The probe's figures, one entry per name in the configured order. Written
// by the probe's thread, read by scrapes.
class ProbeFigures {
 public:
  explicit ProbeFigures(std::size_t names) : names_(names) {}

  // seconds: the lookup's wall time, or nothing for one left out of the
  // durations (timed out, or never reached the resolver).
  void Record(std::size_t name, ProbeResult result, std::optional<double> seconds, bool authenticated);
  std::vector<ProbeNameFigures> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<ProbeNameFigures> names_;
};

struct ProbeOptions {
  std::vector<std::string> names;
  std::chrono::nanoseconds interval{std::chrono::seconds(30)};
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  bool bypassCache = false;
  // Bus address in D-Bus notation; empty means the system bus as the
  // statistics source finds it.
  std::string address;
  // The resolver's socket folder (resolver/resolve_sockets.h): the lookups
  // go over varlink while its io.systemd.Resolve is there. Empty: the bus
  // only. Initialised here so aggregate initialisers that stop before it
  // stay free of missing-initialiser warnings.
  std::string resolveDir = std::string();
};

// One thread with its own bus connection, or a varlink connection per lookup
// in flight. Each name is looked up once per interval, the names' turns
// spread evenly over it, at most one lookup per name in flight: a turn that
// comes while the name's last lookup is still out waits for it to end, so
// the rate holds even when the timeout is the whole interval. A lookup
// unanswered after the timeout is dropped and counts as a timeout. Which
// path a lookup takes is decided at each lookup (the socket may come or go
// with the resolver) and logged when it changes. When the resolver cannot
// be reached, the lookups due count as "other" and the next ones try again.
class Probe {
 public:
  explicit Probe(ProbeOptions options);
  // Stops the thread if it runs.
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Starts the thread; the first lookup goes out at once.
  utils::Status Start();
  // Wakes the thread and waits for it, which is at once: lookups in flight
  // are dropped, not waited for.
  void Stop();

  std::shared_ptr<const ProbeFigures> Figures() const { return figures_; }

 private:
  void loop(int wakeFd);

  ProbeOptions options_;
  std::shared_ptr<ProbeFigures> figures_;
  utils::WakeableThread thread_;
};

}  // namespace resolver

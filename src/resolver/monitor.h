// What systemd-resolved keeps only on its varlink Monitor interface (since
// 255): how many lookups timed out or got a failure answer, and the state of
// every upstream server. The bus will never carry these: its transaction
// statistics are a fixed pair.
//
// Who may read them depends on the release: 252-254 lack the two methods,
// 255-256 serve the socket to root alone, and from 257 each call is checked
// through polkit (root and the resolver's own user pass). A method refused
// or missing is not asked again for a while, so an unprivileged service
// costs the resolver one refusal every few minutes, not one per scrape.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varlink/json.h"

namespace resolver {

inline constexpr std::string_view kDumpStatistics = "io.systemd.Resolve.Monitor.DumpStatistics";
inline constexpr std::string_view kDumpServerState = "io.systemd.Resolve.Monitor.DumpServerState";

// DumpStatistics' transaction counters. Each one the reply lacks is left out.
struct FailureCounters {
  std::optional<std::int64_t> timeouts;
  std::optional<std::int64_t> timeoutsServedStale;
  std::optional<std::int64_t> failedResponses;
  std::optional<std::int64_t> failedResponsesServedStale;
};

// One entry of DumpServerState, in the resolver's words.
struct ServerState {
  std::string server;  // "192.0.2.1", "192.0.2.1:5353", "[2001:db8::1]:853#dns.example"
  std::string type;    // "system", "fallback", "link"
  // For a link's server: the interface's name as the resolver gives it, or
  // its index when it gives none; empty for the others.
  std::string link;
  std::optional<std::string> verifiedFeatureLevel;  // "UDP+EDNS0", "n/a", ...
  std::optional<std::string> possibleFeatureLevel;
  std::optional<std::string> dnssecMode;
  std::optional<bool> dnssecSupported;
  std::optional<std::int64_t> receivedUdpFragmentMax;
  std::optional<std::int64_t> failedUdpAttempts;
  std::optional<std::int64_t> failedTcpAttempts;
  std::optional<bool> packetTruncated;
  std::optional<bool> packetBadOpt;
  std::optional<bool> packetRrsigMissing;
  std::optional<bool> packetInvalid;
  std::optional<bool> packetDoOff;
};

struct MonitorReading {
  std::optional<FailureCounters> counters;
  std::optional<std::vector<ServerState>> servers;
};

// The replies' parameters decoded; nothing for a shape that is not the one
// described. Servers without a name or type are left out, and so is any
// entry naming the same server, type and link as one before it.
std::optional<FailureCounters> DecodeStatistics(const varlink::Json& parameters);
std::optional<std::vector<ServerState>> DecodeServerState(const varlink::Json& parameters);

// How the resolver answered a method, as the source acts on it.
enum class MonitorAnswer {
  Answered,
  // The method is not there (252-254): left out without a word.
  Missing,
  // Not allowed (the socket's mode on 255-256, polkit from 257, which with
  // its default rules would ask for a password): left out, and said once at
  // info.
  Refused,
  // Anything else (the resolver stopped, stuck or broken): left out of this
  // scrape only.
  Failed,
};

// The answer an error reply's name stands for.
MonitorAnswer ClassifyMonitorError(std::string_view error);
// When connecting was refused by the socket's mode: what the resolver's
// version, from org.varlink.service.GetInfo on its lookup socket ("257.13
// (257.13-1~deb13u1)", or nothing when it cannot say: releases before 255
// implement no GetInfo), says the refusal means.
MonitorAnswer ClassifySocketRefusal(const std::optional<std::string>& version);

struct MonitorOptions {
  // The resolver's socket folder (resolver/resolve_sockets.h).
  std::string dir;
  // Bound on one reading as a whole, connecting included, within the
  // scrape's own deadline.
  std::chrono::milliseconds deadline{1000};
  // How long a refused or missing method is left alone.
  std::chrono::seconds retry{300};
  // The longest reply read; a server list this long is far beyond any host.
  std::size_t maxReply = std::size_t{1} << 20;
  // The clock the retry waits on; empty: the steady clock. For tests.
  std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
};

// Reads both methods on one connection, both calls sent before the first
// reply is awaited. Safe to call from several scrapes at once.
class MonitorSource {
 public:
  explicit MonitorSource(MonitorOptions options);

  // One reading, ending at deadline or the source's own bound, whichever
  // comes first; what did not arrive in time is left out.
  MonitorReading Read(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Method {
    std::string_view name;
    std::chrono::steady_clock::time_point retryAt{};
  };
  std::chrono::steady_clock::time_point now() const;
  // Records a refused or missing method, and says a refusal once.
  void leaveAlone(Method& method, MonitorAnswer answer, std::chrono::steady_clock::time_point now,
                  const std::string& why) const;
  std::optional<std::string> resolverVersion(std::chrono::steady_clock::time_point deadline) const;

  MonitorOptions options_;
  std::string socket_;
  mutable std::mutex mu_;
  mutable Method statistics_{kDumpStatistics};
  mutable Method servers_{kDumpServerState};
  mutable std::atomic<bool> told_{false};
};

}  // namespace resolver

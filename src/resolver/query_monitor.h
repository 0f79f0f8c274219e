// The subscription to systemd-resolved's query stream: one connection to its
// Monitor socket, held for the service's whole life on a thread of its own,
// over which the resolver sends a message for every lookup it completes.
// Scrapes only read the counts kept here (resolver/query_results.h), so a
// flood of lookups costs this thread and never a scrape, the probe or the
// stop.
//
// Who may subscribe depends on the release: the socket is root's alone on
// 252-256, and from 257 the call is checked through polkit
// (org.freedesktop.resolve1.subscribe-query-results; root and the
// resolver's own user pass).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "resolver/query_results.h"
#include "utils/result.h"
#include "utils/wakeable_thread.h"

namespace resolver {

struct QueryMonitorOptions {
  // The resolver's socket folder (resolver/resolve_sockets.h).
  std::string dir;
  // The longest message counted; a longer one is passed over and counted as
  // dropped, and the connection kept. The resolver writes each record of the
  // answer out at length, about a hundred bytes for an address: answers of
  // two thousand records fit, and decoding a message of the bound costs a
  // few megabytes for a moment (about ten for one of nothing but tiny
  // values).
  std::size_t maxMessage = std::size_t{256} << 10;
  // After a connection fails or ends, the first wait before the next try;
  // each failure in a row doubles it, up to retryMax.
  std::chrono::milliseconds retryMin{500};
  std::chrono::milliseconds retryMax{30000};
  // The wait after the resolver refused the subscription, or does not have
  // it: a grant or an upgrade is found then, and a refusing resolver (and
  // polkit) is asked no more often.
  std::chrono::milliseconds retryRefused{300000};
  // Longest the resolver may take to answer the subscription, or to finish a
  // message once it began one: a connection stuck that long is made again.
  std::chrono::milliseconds stall{30000};
  // How long a burst of messages is left to gather before it is read, so
  // that under load one wake-up reads many: what it costs is that much delay
  // in the counts, which scrapes seconds apart never see.
  std::chrono::milliseconds gather{10};
};

class QueryMonitor {
 public:
  explicit QueryMonitor(QueryMonitorOptions options);
  // Stops the thread if it runs.
  ~QueryMonitor();
  QueryMonitor(const QueryMonitor&) = delete;
  QueryMonitor& operator=(const QueryMonitor&) = delete;

  // Starts the thread, which subscribes at once.
  utils::Status Start();
  // Wakes the thread and waits for it, which is at once: the thread's only
  // other wait is a connect of at most a tenth of a second.
  void Stop();

  std::shared_ptr<const QueryCounts> Counts() const { return counts_; }

 private:
  void loop(int wakeFd);

  QueryMonitorOptions options_;
  std::shared_ptr<QueryCounts> counts_;
  utils::WakeableThread thread_;
};

}  // namespace resolver

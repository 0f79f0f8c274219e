// The series of the resolver's Monitor interface: failure counters and the
// state of each upstream server (resolver/monitor.h). Sent only when the
// scrape's statistics come from the bus, so the tool's exposition stays as
// it was, and read after the bus's numbers are in: a slow or stuck Monitor
// costs these series, never the others.
#pragma once

#include <memory>
#include <vector>

#include "expose/model.h"
#include "resolver/monitor.h"
#include "resolver/source.h"

namespace families {

// resolved_transaction_timeouts_total, resolved_transaction_timeouts_served_stale_total,
// resolved_failed_responses_total, resolved_failed_responses_served_stale_total (counters);
// resolved_server_info, resolved_server_dnssec_supported, resolved_server_failed_attempts,
// resolved_server_received_udp_fragment_max_bytes, resolved_server_packet_anomaly (gauges).
class MonitorFamilies final : public expose::Collector {
 public:
  // statistics: the families' source, asked only whether this scrape reads
  // the bus. monitor: where the series come from.
  MonitorFamilies(std::shared_ptr<const resolver::StatsSource> statistics,
                  std::shared_ptr<const resolver::MonitorSource> monitor);
  void Describe(std::vector<expose::DescPtr>& out) const override;
  // A scrape of its own.
  void Collect(expose::Sink& sink) const override;
  // One of the families of scrape.
  void Collect(expose::Sink& sink, resolver::Scrape& scrape) const;

 private:
  std::shared_ptr<const resolver::StatsSource> statistics_;
  std::shared_ptr<const resolver::MonitorSource> monitor_;
  expose::DescPtr timeouts_, timeoutsStale_, failed_, failedStale_;
  expose::DescPtr info_, dnssecSupported_, failedAttempts_, fragmentMax_, anomaly_;
};

}  // namespace families

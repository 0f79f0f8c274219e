/*
 * Turns one reading of the resolver's failure counters and per-server state into metric samples.
 * The constructor builds the metric families once; Collect takes a fresh reading at each scrape
 * and passes its values through send to the sink. A value the reading lacks produces no series, so
 * absence stays distinct from zero. Label values are matched to label names by position, so the
 * lists built in Collect must keep the order given in the constructor.
 */
#include "resolver/monitor_families.h"

#include "logger/logger.h"
#include "resolver/state_families.h"

namespace resolver {
namespace {

// Prepends kStatePrefix, so callers pass the name without it.
std::shared_ptr<const baseMetrics> family(const char* name, const char* help, std::vector<std::string> labels) {
  return newBaseMetrics(std::string(kStatePrefix) + name, help, std::move(labels));
}

// Returns normally when a sample cannot be built, so the caller carries on with the remaining
// ones.
void send(expose::Sink& sink, const baseMetrics& base, expose::MetricType type, const std::vector<std::string>& labels,
          double value) {
  auto sample = expose::NewConstMetric(base.desc, type, value, labels);
  if (!sample) {
    // A server name that is not UTF-8, say: that series is left out.
    logger::Errorf("Failed to collect {}: {}", base.desc->fqName, sample.error().Text());
    return;
  }
  sink.Send(std::move(*sample));
}

double flag(bool b) { return b ? 1 : 0; }

}  // namespace

// Every per-server family starts its labels with server, type, link; Collect relies on that to
// share one list of three values among them.
MonitorFamilies::MonitorFamilies(std::shared_ptr<const StatsSource> statistics,
                                 std::shared_ptr<const MonitorSource> monitor)
    : statistics_(std::move(statistics)),
      monitor_(std::move(monitor)),
      timeouts_(family("transaction_timeouts_total", "Lookups systemd-resolved gave up on for want of an answer", {})),
      timeoutsStale_(family("transaction_timeouts_served_stale_total",
                            "Lookups that timed out and were answered from expired cache entries", {})),
      failed_(family("failed_responses_total", "Lookups answered with a failure by the DNS servers", {})),
      failedStale_(family("failed_responses_served_stale_total",
                          "Lookups answered with a failure and then from expired cache entries", {})),
      info_(family("server_info", "A DNS server systemd-resolved knows, with its feature levels and DNSSEC mode",
                   {"server", "type", "link", "verified_feature_level", "possible_feature_level", "dnssec_mode"})),
      dnssecSupported_(family("server_dnssec_supported", "1 when the server is taken to support DNSSEC",
                              {"server", "type", "link"})),
      failedAttempts_(family("server_failed_attempts",
                             "Failed attempts to reach the server, since its feature level was last verified",
                             {"server", "type", "link", "transport"})),
      fragmentMax_(family("server_received_udp_fragment_max_bytes", "The largest UDP fragment the server sent",
                          {"server", "type", "link"})),
      anomaly_(family("server_packet_anomaly", "1 when the server's answers showed the anomaly",
                      {"server", "type", "link", "anomaly"})) {}

void MonitorFamilies::Collect(expose::Sink& sink, Scrape& scrape) const {
  // Only beside the bus's numbers: the tool's exposition stays as it was.
  if (statistics_->Reading(scrape) == nullptr) return;
  // Kept in a local for the whole method: the tables below hold pointers into it.
  const MonitorReading r = monitor_->Read(scrape.deadline);

  if (r.counters) {
    const FailureCounters& c = *r.counters;
    const std::pair<const baseMetrics*, const std::optional<std::int64_t>*> counters[] = {
        {timeouts_.get(), &c.timeouts},
        {timeoutsStale_.get(), &c.timeoutsServedStale},
        {failed_.get(), &c.failedResponses},
        {failedStale_.get(), &c.failedResponsesServedStale},
    };
    for (const auto& [base, value] : counters) {
      // The test is for presence, not for the number: a counter holding 0 is sent as 0, an empty
      // one is skipped.
      if (*value) send(sink, *base, expose::MetricType::Counter, {}, static_cast<double>(**value));
    }
  }
  // The counters have already gone out by now, so a reading without servers still delivers them.
  if (!r.servers) return;
  for (const ServerState& s : *r.servers) {
    const std::vector<std::string> id{s.server, s.type, s.link};
    // Works on a copy, leaving id at three labels for the next call: with("udp") gives server,
    // type, link, "udp".
    auto with = [&](std::string extra) {
      auto labels = id;
      labels.push_back(std::move(extra));
      return labels;
    };
    // The levels and mode are labels of one series: all or none, as the
    // resolver sends all three with every server.
    if (s.verifiedFeatureLevel && s.possibleFeatureLevel && s.dnssecMode) {
      // The value is constantly 1 and the facts sit in the labels, so a changed feature level
      // shows up as a different series.
      send(sink, *info_, expose::MetricType::Gauge,
           {s.server, s.type, s.link, *s.verifiedFeatureLevel, *s.possibleFeatureLevel, *s.dnssecMode}, 1);
    }
    // A known false is sent as 0; only an unknown answer leaves the series out.
    if (s.dnssecSupported) send(sink, *dnssecSupported_, expose::MetricType::Gauge, id, flag(*s.dnssecSupported));
    if (s.failedUdpAttempts) {
      send(sink, *failedAttempts_, expose::MetricType::Gauge, with("udp"), static_cast<double>(*s.failedUdpAttempts));
    }
    if (s.failedTcpAttempts) {
      send(sink, *failedAttempts_, expose::MetricType::Gauge, with("tcp"), static_cast<double>(*s.failedTcpAttempts));
    }
    if (s.receivedUdpFragmentMax) {
      send(sink, *fragmentMax_, expose::MetricType::Gauge, id, static_cast<double>(*s.receivedUdpFragmentMax));
    }
    const std::pair<const char*, const std::optional<bool>*> anomalies[] = {
        {"truncated", &s.packetTruncated}, {"bad_opt", &s.packetBadOpt}, {"rrsig_missing", &s.packetRrsigMissing},
        {"invalid", &s.packetInvalid},     {"do_off", &s.packetDoOff},
    };
    for (const auto& [name, value] : anomalies) {
      // For example, packetTruncated set to false sends 0 under anomaly "truncated", while an
      // unset one sends nothing.
      if (*value) send(sink, *anomaly_, expose::MetricType::Gauge, with(name), flag(**value));
    }
  }
}

}  // namespace resolver

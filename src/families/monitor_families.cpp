/*
 * Turns one reading of the resolver's monitor into counters and per-server gauges. The constructor
 * builds the descriptors once, and Describe and Collect use the same members, so what is
 * registered matches what is sent. A collect first asks the statistics source for this scrape's
 * bus reading, and reads the monitor after that, under the scrape's deadline. The counters and the
 * server list can be missing independently, so the lack of one does not hold back the other.
 */
#include "families/monitor_families.h"

#include <string>
#include <utility>

#include "families/family.h"
#include "families/state_families.h"

namespace families {
namespace {

expose::DescPtr family(const char* name, const char* help, std::vector<std::string> labels) {
  return expose::NewDesc(std::string(kStatePrefix) + name, help, std::move(labels));
}

double flag(bool b) { return b ? 1 : 0; }

}  // namespace

MonitorFamilies::MonitorFamilies(std::shared_ptr<const resolver::StatsSource> statistics,
                                 std::shared_ptr<const resolver::MonitorSource> monitor)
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

void MonitorFamilies::Describe(std::vector<expose::DescPtr>& out) const {
  out.insert(out.end(), {timeouts_, timeoutsStale_, failed_, failedStale_, info_, dnssecSupported_, failedAttempts_,
                         fragmentMax_, anomaly_});
}

void MonitorFamilies::Collect(expose::Sink& sink) const {
  resolver::Scrape scrape = ScrapeOf(sink);
  Collect(sink, scrape);
}

void MonitorFamilies::Collect(expose::Sink& sink, resolver::Scrape& scrape) const {
  // Only beside the bus's numbers: the tool's exposition stays as it was.
  if (statistics_->Reading(scrape) == nullptr) return;
  // r owns the reading for the rest of the call: c, s and the pointers in the tables below refer
  // into it and must not outlive it.
  const resolver::MonitorReading r = monitor_->Read(scrape.deadline);
  using expose::MetricType;

  if (r.counters) {
    const resolver::FailureCounters& c = *r.counters;
    // Pairs of pointers, so neither the descriptors nor the optionals are copied.
    const std::pair<const expose::DescPtr*, const std::optional<std::int64_t>*> counters[] = {
        {&timeouts_, &c.timeouts},
        {&timeoutsStale_, &c.timeoutsServedStale},
        {&failed_, &c.failedResponses},
        {&failedStale_, &c.failedResponsesServedStale},
    };
    for (const auto& [desc, value] : counters) {
      // The test is for presence, not for a nonzero count: a counter of 0 is sent as 0, an absent
      // one is skipped.
      if (*value) SendSample(sink, *desc, MetricType::Counter, {}, static_cast<double>(**value));
    }
  }
  // The counters above are already sent by now, so a missing server list costs the server series
  // alone.
  if (!r.servers) return;
  for (const resolver::ServerState& s : *r.servers) {
    // The labels every server series starts with, in the order the descriptors name them.
    const std::vector<std::string> id{s.server, s.type, s.link};
    // Works on a copy, so id stays at three values for the next series. The extra value goes last,
    // where failedAttempts_ and anomaly_ have their fourth label.
    auto with = [&](std::string extra) {
      auto labels = id;
      labels.push_back(std::move(extra));
      return labels;
    };
    // The levels and mode are labels of one series: all or none, as the
    // resolver sends all three with every server.
    if (s.verifiedFeatureLevel && s.possibleFeatureLevel && s.dnssecMode) {
      // The information is in the labels and the value is fixed at 1. The six values must keep the
      // order of info_'s label names.
      SendGauge(sink, info_,
                {s.server, s.type, s.link, *s.verifiedFeatureLevel, *s.possibleFeatureLevel, *s.dnssecMode}, 1);
    }
    // The condition asks whether the resolver reported the value, flag what it was: a reported
    // false goes out as 0.
    if (s.dnssecSupported) SendGauge(sink, dnssecSupported_, id, flag(*s.dnssecSupported));
    // Both transports share one descriptor and differ in the last label. A server with 3 failed
    // UDP attempts and no TCP figure gives one sample, udp with value 3.
    if (s.failedUdpAttempts) SendGauge(sink, failedAttempts_, with("udp"), static_cast<double>(*s.failedUdpAttempts));
    if (s.failedTcpAttempts) SendGauge(sink, failedAttempts_, with("tcp"), static_cast<double>(*s.failedTcpAttempts));
    if (s.receivedUdpFragmentMax) SendGauge(sink, fragmentMax_, id, static_cast<double>(*s.receivedUdpFragmentMax));
    const std::pair<const char*, const std::optional<bool>*> anomalies[] = {
        {"truncated", &s.packetTruncated}, {"bad_opt", &s.packetBadOpt}, {"rrsig_missing", &s.packetRrsigMissing},
        {"invalid", &s.packetInvalid},     {"do_off", &s.packetDoOff},
    };
    for (const auto& [name, value] : anomalies) {
      if (*value) SendGauge(sink, anomaly_, with(name), flag(**value));
    }
  }
}

}  // namespace families

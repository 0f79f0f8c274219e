/*
 * Supplies the rows for the DNSSEC verdict gauges and a factory that wires them to a statistics
 * source; reading and sending stay in statsFamily::Collect.
 */
#include "metrics/metrics.h"

namespace metrics {
namespace {

// "Indeterminate" keeps its capital letter as a label value.
constexpr statRow kDnsSecRows[] = {
    {"Secure", "secure", "get Secure failed"},
    {"Insecure", "insecure", "get Insecure failed"},
    {"Bogus", "bogus", "get Bogus failed"},
    {"Indeterminate", "Indeterminate", "get Indeterminate failed"},
};

}  // namespace

// The base keeps only a span over the table, which works because a namespace-scope constexpr array
// lives as long as the program.
DnsSec::DnsSec(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source)
    : statsFamily(std::move(base), std::move(source), kDnsSecRows) {}

std::shared_ptr<DnsSec> NewDnsSec(std::string name, std::string help, std::vector<std::string> labels,
                                  std::shared_ptr<const systemd::StatsSource> source) {
  return std::make_shared<DnsSec>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)),
                                  std::move(source));
}

}  // namespace metrics

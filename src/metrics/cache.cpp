/*
 * Ties the cache gauges to a statistics source: the table picks the statistics, and
 * statsFamily::Collect does the reading and sending.
 */
#include "metrics/metrics.h"

namespace metrics {
namespace {

// The first column must match the statistic's key exactly; otherwise Collect logs the third column
// and sends no sample for that row.
constexpr statRow kCacheRows[] = {
    {"Current Cache Size", "size", "get Current Cache failed"},
    {"Cache Hits", "hits", "get Cache Hits failed"},
    {"Cache Misses", "misses", "get Cache Misses failed"},
};

}  // namespace

Cache::Cache(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source)
    : statsFamily(std::move(base), std::move(source), kCacheRows) {}

std::shared_ptr<Cache> NewCache(std::string name, std::string help, std::vector<std::string> labels,
                                std::shared_ptr<const systemd::StatsSource> source) {
  return std::make_shared<Cache>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)),
                                 std::move(source));
}

}  // namespace metrics

/*
 * Turns named resolver statistics into gauge samples. A constant table per family pairs each
 * statistic's key with the label value it is exported under, and one shared loop walks that table,
 * so adding a statistic to a family means adding a row. The factory functions build the descriptor
 * first and hand it to the family, which keeps it unchanged and reuses it for each sample. During
 * a scrape, values flow from the source's map through the table to the sink, with no state kept
 * between scrapes.
 */
#include "resolver/families.h"

#include "logger/logger.h"

namespace resolver {
namespace {

// The first column must match the source's key exactly, including case and spaces, or the row
// counts as missing. Row order is the order samples are sent in.
constexpr StatRow kCacheRows[] = {
    {"Current Cache Size", "size", "get Current Cache failed"},
    {"Cache Hits", "hits", "get Cache Hits failed"},
    {"Cache Misses", "misses", "get Cache Misses failed"},
};

// "Indeterminate" keeps its capital: dashboards select on it.
constexpr StatRow kDnsSecRows[] = {
    {"Secure", "secure", "get Secure failed"},
    {"Insecure", "insecure", "get Insecure failed"},
    {"Bogus", "bogus", "get Bogus failed"},
    {"Indeterminate", "Indeterminate", "get Indeterminate failed"},
};

constexpr StatRow kTransactionRows[] = {
    {"Current Transactions", "current", "get Current Transactions failed"},
    {"Total Transactions", "total", "get Total Transactions failed"},
};

}  // namespace

void baseMetrics::collect(expose::Sink& sink, const std::vector<std::string>& labelValues, double value) const {
  // labelValues pair with the descriptor's label names by position, so callers must pass them in
  // that order and number.
  auto sample = expose::NewConstMetric(desc, expose::MetricType::Gauge, value, labelValues);
  if (!sample) {
    logger::Errorf("Failed to collect {}: {}", desc->fqName, sample.error().Text());
    return;
  }
  sink.Send(std::move(sample).value());
}

std::shared_ptr<const baseMetrics> newBaseMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  auto base = std::make_shared<baseMetrics>();
  // labels is copied here and moved only on the next line; swapping the two would build the
  // descriptor from an emptied vector.
  base->desc = expose::NewDesc(std::move(name), std::move(help), labels);
  base->labels = std::move(labels);
  return base;
}

void StatsFamily::Collect(expose::Sink& sink, Scrape& scrape) const {
  // Reading once before the loop makes all rows of the family come from the same answer. An empty
  // map yields no samples and one error per row.
  const Stats stats = source_->Get(scrape);
  for (const auto& row : rows_) {
    // With only "Cache Hits" = 12 in the map, the cache family sends 12 under "hits" and logs the
    // messages for size and misses.
    auto it = stats.find(std::string(row.stat));
    if (it == stats.end()) {
      logger::Error(row.missing);
      continue;
    }
    base_->collect(sink, {std::string(row.label)}, it->second);
  }
}

// The base class keeps a span, not a copy, so the table must outlive the object; a constant at
// namespace scope does.
Cache::Cache(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source)
    : StatsFamily(std::move(base), std::move(source), kCacheRows) {}

DnsSec::DnsSec(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source)
    : StatsFamily(std::move(base), std::move(source), kDnsSecRows) {}

Transactions::Transactions(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source)
    : StatsFamily(std::move(base), std::move(source), kTransactionRows) {}

// Passes no label values, so the family has to be created with an empty label list, as
// RegisterFamilies does.
void Status::Collect(expose::Sink& sink, Scrape& /*scrape*/) const { base_->collect(sink, {}, 1); }

std::shared_ptr<Cache> NewCache(std::string name, std::string help, std::vector<std::string> labels,
                                std::shared_ptr<const StatsSource> source) {
  return std::make_shared<Cache>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)),
                                 std::move(source));
}

std::shared_ptr<DnsSec> NewDnsSec(std::string name, std::string help, std::vector<std::string> labels,
                                  std::shared_ptr<const StatsSource> source) {
  return std::make_shared<DnsSec>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)),
                                  std::move(source));
}

std::shared_ptr<Status> NewStatus(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<Status>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)));
}

std::shared_ptr<Transactions> NewTransactions(std::string name, std::string help, std::vector<std::string> labels,
                                              std::shared_ptr<const StatsSource> source) {
  return std::make_shared<Transactions>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)),
                                        std::move(source));
}

// The three statistics families share ownership of one source. Each takes a single label name
// because StatsFamily supplies one value per row; a second name here would need a second value
// there.
void RegisterFamilies(Registry& registry, const std::shared_ptr<const StatsSource>& source) {
  registry.Register(NewCache("cache_info", "cache info", {"type"}, source));
  registry.Register(NewDnsSec("dns_sec_info", "dns sec info", {"type"}, source));
  registry.Register(NewStatus("exporter_status", "exporter status", {}));
  registry.Register(NewTransactions("transactions_info", "transactions info", {"type"}, source));
}

}  // namespace resolver

/*
 * Turns resolver statistics into gauge samples, one for each table row found in a reading. The
 * builders tie a descriptor and a shared source to a fixed row table, and a collect makes one
 * reading and looks up each row's statistic by name. The tables alone therefore decide which
 * samples are sent, under which label and in what order.
 */
#include "families/stats_families.h"

#include "families/family.h"
#include "logger/logger.h"

namespace families {
namespace {

// Families hold only a span over these rows, so the tables need static storage. The first string
// is the lookup key in the reading; one that matches no key counts as missing.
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

std::shared_ptr<const StatsFamily> newFamily(std::string name, std::string help, std::vector<std::string> labels,
                                             std::shared_ptr<const resolver::StatsSource> source,
                                             std::span<const StatRow> rows) {
  return std::make_shared<StatsFamily>(expose::NewDesc(std::move(name), std::move(help), std::move(labels)),
                                       std::move(source), rows);
}

}  // namespace

void StatsFamily::Collect(expose::Sink& sink) const {
  resolver::Scrape scrape = ScrapeOf(sink);
  Collect(sink, scrape);
}

void StatsFamily::Collect(expose::Sink& sink, resolver::Scrape& scrape) const {
  // This test must come before any use of source_, which is null for the family built without
  // rows.
  if (rows_.empty()) {
    SendGauge(sink, desc_, {}, 1);
    return;
  }
  const resolver::Stats stats = source_->Get(scrape);
  for (const auto& row : rows_) {
    auto it = stats.find(std::string(row.stat));
    // A missing row does not stop the others: a reading with only hits and misses still sends
    // those two samples, and no zero stands in for the size.
    if (it == stats.end()) {
      // The message is logged only when the source answers false for this same scrape.
      if (!source_->ReportsMissing(scrape)) logger::Error(row.missing);
      continue;
    }
    SendGauge(sink, desc_, {std::string(row.label)}, it->second);
  }
}

std::shared_ptr<const StatsFamily> NewCache(std::string name, std::string help, std::vector<std::string> labels,
                                            std::shared_ptr<const resolver::StatsSource> source) {
  return newFamily(std::move(name), std::move(help), std::move(labels), std::move(source), kCacheRows);
}

std::shared_ptr<const StatsFamily> NewDnsSec(std::string name, std::string help, std::vector<std::string> labels,
                                             std::shared_ptr<const resolver::StatsSource> source) {
  return newFamily(std::move(name), std::move(help), std::move(labels), std::move(source), kDnsSecRows);
}

std::shared_ptr<const StatsFamily> NewStatus(std::string name, std::string help, std::vector<std::string> labels) {
  // The null source is allowed only because the empty row list makes Collect return before
  // reading.
  return newFamily(std::move(name), std::move(help), std::move(labels), nullptr, {});
}

std::shared_ptr<const StatsFamily> NewTransactions(std::string name, std::string help, std::vector<std::string> labels,
                                                   std::shared_ptr<const resolver::StatsSource> source) {
  return newFamily(std::move(name), std::move(help), std::move(labels), std::move(source), kTransactionRows);
}

std::vector<std::shared_ptr<const StatsFamily>> NewStatsFamilies(
    const std::shared_ptr<const resolver::StatsSource>& source) {
  // Each family with rows gets its own copy of the shared pointer, so the source lives as long as
  // any of them.
  return {
      NewCache("cache_info", "cache info", {"type"}, source),
      NewDnsSec("dns_sec_info", "dns sec info", {"type"}, source),
      NewStatus("exporter_status", "exporter status", {}),
      NewTransactions("transactions_info", "transactions info", {"type"}, source),
  };
}

}  // namespace families

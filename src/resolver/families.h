// The metric families the exporter reports: cache_info, dns_sec_info,
// exporter_status and transactions_info. Each resolver family reads its
// statistics source once per Collect and reports the rows of its table;
// exporter_status is always 1.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expose/model.h"
#include "resolver/registry.h"
#include "resolver/systemd_resolved.h"

namespace resolver {

// The part all four families share.
struct baseMetrics {
  std::vector<std::string> labels;  // label names, also the descriptor's variable labels
  expose::DescPtr desc;             // full metric name, help text, no constant labels

  // Sends one constant gauge sample. A sample the metrics model refuses is
  // logged at error and skipped; a scrape never fails because of it.
  void collect(expose::Sink& sink, const std::vector<std::string>& labelValues, double value) const;
};

// Builds the shared part: the descriptor from name, help text and label names.
std::shared_ptr<const baseMetrics> newBaseMetrics(std::string name, std::string help, std::vector<std::string> labels);

// One sample of a resolver family: which statistic, its label value, and the
// message logged when the statistic is missing.
struct StatRow {
  std::string_view stat;
  std::string_view label;
  std::string_view missing;
};

// A resolver family: one read of its source per Collect, a sample per row
// found and an error logged per row missing. Cache, DnsSec and Transactions
// differ only in their rows.
class StatsFamily : public Metric {
 public:
  StatsFamily(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source,
              std::span<const StatRow> rows)
      : base_(std::move(base)), source_(std::move(source)), rows_(rows) {}
  void Collect(expose::Sink& sink, Scrape& scrape) const override;
  const baseMetrics& Base() const override { return *base_; }

 private:
  std::shared_ptr<const baseMetrics> base_;
  std::shared_ptr<const StatsSource> source_;
  std::span<const StatRow> rows_;
};

// cache_info: current cache size, hits, misses.
class Cache final : public StatsFamily {
 public:
  Cache(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source);
};

// dns_sec_info: DNSSEC verdict counts.
class DnsSec final : public StatsFamily {
 public:
  DnsSec(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source);
};

// transactions_info: current and total transactions.
class Transactions final : public StatsFamily {
 public:
  Transactions(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source);
};

// exporter_status: the constant 1, whatever happened to the statistics.
class Status final : public Metric {
 public:
  explicit Status(std::shared_ptr<const baseMetrics> base) : base_(std::move(base)) {}
  void Collect(expose::Sink& sink, Scrape& scrape) const override;
  const baseMetrics& Base() const override { return *base_; }

 private:
  std::shared_ptr<const baseMetrics> base_;
};

// Constructors: name, help text, label names, and where the statistics come from.
std::shared_ptr<Cache> NewCache(std::string name, std::string help, std::vector<std::string> labels,
                                std::shared_ptr<const StatsSource> source);
std::shared_ptr<DnsSec> NewDnsSec(std::string name, std::string help, std::vector<std::string> labels,
                                  std::shared_ptr<const StatsSource> source);
std::shared_ptr<Status> NewStatus(std::string name, std::string help, std::vector<std::string> labels);
std::shared_ptr<Transactions> NewTransactions(std::string name, std::string help, std::vector<std::string> labels,
                                              std::shared_ptr<const StatsSource> source);

// Registers the four families, reading source, in the order cache, DNSSEC,
// status, transactions: the order they are collected in.
void RegisterFamilies(Registry& registry, const std::shared_ptr<const StatsSource>& source);

}  // namespace resolver

// The metric families the exporter reports: cache_info, dns_sec_info,
// exporter_status and transactions_info. The three resolver families read the
// statistics once per Collect each; exporter_status is always 1.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/registry.h"
#include "expose/model.h"
#include "systemd/systemd_resolved.h"

namespace metrics {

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

// A family record: refers to its baseMetrics and offers its fields and its
// collect as its own.
class family : public exporter::Metric {
 public:
  explicit family(std::shared_ptr<const baseMetrics> base) : base_(std::move(base)) {}
  const std::vector<std::string>& labels() const { return base_->labels; }
  const expose::DescPtr& desc() const { return base_->desc; }
  void collect(expose::Sink& sink, const std::vector<std::string>& labelValues, double value) const {
    base_->collect(sink, labelValues, value);
  }

 private:
  std::shared_ptr<const baseMetrics> base_;
};

// One sample of a resolver family: which statistic, its label value, and the
// message logged when the statistic is missing.
struct statRow {
  std::string_view stat;
  std::string_view label;
  std::string_view missing;
};

// A family whose samples come from one read of a statistics source per Collect.
class statsFamily : public family {
 public:
  statsFamily(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source,
              std::span<const statRow> rows)
      : family(std::move(base)), source_(std::move(source)), rows_(rows) {}

  // Reads the statistics once; sends a sample per row found and logs each row missing.
  void Collect(expose::Sink& sink) const override;

 private:
  std::shared_ptr<const systemd::StatsSource> source_;
  std::span<const statRow> rows_;
};

// cache_info: current cache size, hits, misses.
class Cache final : public statsFamily {
 public:
  Cache(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source);
};

// dns_sec_info: DNSSEC verdict counts.
class DnsSec final : public statsFamily {
 public:
  DnsSec(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source);
};

// transactions_info: current and total transactions.
class Transactions final : public statsFamily {
 public:
  Transactions(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const systemd::StatsSource> source);
};

// exporter_status: the constant 1, whatever happened to the statistics.
class Status final : public family {
 public:
  using family::family;
  void Collect(expose::Sink& sink) const override;
};

// Constructors: name, help text, label names. The resolver families read the
// statistics tool unless given another source.
std::shared_ptr<Cache> NewCache(std::string name, std::string help, std::vector<std::string> labels,
                                std::shared_ptr<const systemd::StatsSource> source = systemd::DefaultStatsSource());
std::shared_ptr<DnsSec> NewDnsSec(std::string name, std::string help, std::vector<std::string> labels,
                                  std::shared_ptr<const systemd::StatsSource> source = systemd::DefaultStatsSource());
std::shared_ptr<Status> NewStatus(std::string name, std::string help, std::vector<std::string> labels);
std::shared_ptr<Transactions> NewTransactions(
    std::string name, std::string help, std::vector<std::string> labels,
    std::shared_ptr<const systemd::StatsSource> source = systemd::DefaultStatsSource());

// Registers the four families into the process-wide collector registry, in the
// order cache, DNSSEC, status, transactions. That registry must exist.
void RegisterFamilies();

}  // namespace metrics

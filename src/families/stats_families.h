// The four families of the resolver's statistics: cache_info, dns_sec_info,
// exporter_status and transactions_info. They differ only in their rows: each
// family with rows reads its statistics source once per collect (so a scrape
// from the tool runs it once per family) and reports the rows it finds;
// exporter_status has none and is always 1.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expose/model.h"
#include "resolver/source.h"

namespace families {

// One sample of a statistics family: which statistic, its label value, and
// the message logged when the statistic is missing.
struct StatRow {
  std::string_view stat;
  std::string_view label;
  std::string_view missing;
};

// A statistics family: its gauge descriptor and its rows. With rows, a
// collect reads the source once, sends a sample per row found and logs at
// error the message of each row missing; without rows it reads nothing and
// sends 1.
class StatsFamily final : public expose::Collector {
 public:
  StatsFamily(expose::DescPtr desc, std::shared_ptr<const resolver::StatsSource> source, std::span<const StatRow> rows)
      : desc_(std::move(desc)), source_(std::move(source)), rows_(rows) {}
  void Describe(std::vector<expose::DescPtr>& out) const override { out.push_back(desc_); }
  // A scrape of its own.
  void Collect(expose::Sink& sink) const override;
  // One of the families of scrape.
  void Collect(expose::Sink& sink, resolver::Scrape& scrape) const;

 private:
  expose::DescPtr desc_;
  std::shared_ptr<const resolver::StatsSource> source_;  // null when there are no rows
  std::span<const StatRow> rows_;
};

// Constructors: name, help text, label names and, for the three with rows,
// where the statistics come from. Each family brings its own rows.
std::shared_ptr<const StatsFamily> NewCache(std::string name, std::string help, std::vector<std::string> labels,
                                            std::shared_ptr<const resolver::StatsSource> source);
std::shared_ptr<const StatsFamily> NewDnsSec(std::string name, std::string help, std::vector<std::string> labels,
                                             std::shared_ptr<const resolver::StatsSource> source);
std::shared_ptr<const StatsFamily> NewStatus(std::string name, std::string help, std::vector<std::string> labels);
std::shared_ptr<const StatsFamily> NewTransactions(std::string name, std::string help, std::vector<std::string> labels,
                                                   std::shared_ptr<const resolver::StatsSource> source);

// The four families, reading source, in the order they are collected in:
// cache, DNSSEC, status, transactions.
std::vector<std::shared_ptr<const StatsFamily>> NewStatsFamilies(
    const std::shared_ptr<const resolver::StatsSource>& source);

}  // namespace families

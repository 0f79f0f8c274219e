/*
 * Carries a scrape from statistics to samples: statsFamily::Collect reads its source, looks up
 * each row and hands the values found to baseMetrics::collect, which builds a gauge and sends it
 * to the sink. A missing statistic or a refused sample is logged and the other rows go on.
 */
#include "metrics/metrics.h"

#include "logger/logger.h"

namespace metrics {

void baseMetrics::collect(expose::Sink& sink, const std::vector<std::string>& labelValues, double value) const {
  auto sample = expose::NewConstMetric(desc, expose::MetricType::Gauge, value, labelValues);
  if (!sample) {
    logger::Errorf("Failed to collect {}: {}", desc->fqName, sample.error().Text());
    return;
  }
  sink.Send(std::move(sample).value());
}

std::shared_ptr<const baseMetrics> newBaseMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  auto base = std::make_shared<baseMetrics>();
  // labels is passed without a move because the next line still needs it.
  base->desc = expose::NewDesc(std::move(name), std::move(help), labels);
  base->labels = std::move(labels);
  return base;
}

void statsFamily::Collect(expose::Sink& sink) const {
  const systemd::Stats stats = source_->Get();
  for (const auto& row : rows_) {
    auto it = stats.find(std::string(row.stat));
    if (it == stats.end()) {
      logger::Error(row.missing);
      continue;
    }
    // One label value, to go with the single "type" name the resolver families are registered
    // with.
    collect(sink, {std::string(row.label)}, it->second);
  }
}

void RegisterFamilies() {
  exporter::Register(NewCache("cache_info", "cache info", {"type"}));
  exporter::Register(NewDnsSec("dns_sec_info", "dns sec info", {"type"}));
  exporter::Register(NewStatus("exporter_status", "exporter status", {}));
  exporter::Register(NewTransactions("transactions_info", "transactions info", {"type"}));
}

}  // namespace metrics

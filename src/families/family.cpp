/*
 * Helpers the families share: one turns the sink's deadline into a fresh scrape, the other builds
 * a gauge sample and forwards it to the sink unless it was refused.
 */
#include "families/family.h"

#include "logger/logger.h"

namespace families {

resolver::Scrape ScrapeOf(const expose::Sink& sink) {
  resolver::Scrape scrape;
  scrape.deadline = sink.GatherDeadline();
  return scrape;
}

void SendGauge(expose::Sink& sink, const expose::DescPtr& desc, const std::vector<std::string>& labelValues,
               double value) {
  auto sample = expose::NewConstMetric(desc, expose::MetricType::Gauge, value, labelValues);
  if (!sample) {
    logger::Errorf("Failed to collect {}: {}", desc->fqName, sample.error().Text());
    return;
  }
  sink.Send(std::move(sample).value());
}

}  // namespace families

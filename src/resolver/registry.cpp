#include "resolver/registry.h"

#include <mutex>

namespace resolver {

void Registry::Register(std::shared_ptr<const Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(expose::Sink& sink) const {
  // The lock covers only the copy: families may run the tool for a long time.
  Scrape scrape;
  scrape.deadline = sink.GatherDeadline();
  for (const auto& metric : GetMetrics()) metric->Collect(sink, scrape);
}

void RegistryCollector::Describe(std::vector<expose::DescPtr>& /*out*/) const {}

void RegistryCollector::Collect(expose::Sink& sink) const { families_->Collect(sink); }

utils::Status RegisterPrometheus(expose::Registry& promReg, std::shared_ptr<const Registry> families) {
  return promReg.Register(std::make_shared<RegistryCollector>(std::move(families)));
}

}  // namespace resolver

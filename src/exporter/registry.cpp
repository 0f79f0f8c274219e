/*
 * Keeps the metric families behind a reader-writer lock and passes a collection on to them from a
 * copied list. The process-wide instance starts as a null pointer, so InitDefaultRegistry has to
 * run before DefaultRegistry or the free Register dereferences it.
 */
#include "exporter/registry.h"

#include <mutex>

namespace exporter {
namespace {
std::shared_ptr<Registry>& defaultRegistry() {
  static std::shared_ptr<Registry> registry;
  return registry;
}
}  // namespace

void Registry::Register(std::shared_ptr<const Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

// The copies share ownership, so the families stay alive for the caller after the lock is
// released.
std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<expose::DescPtr>& /*out*/) const {}

void Registry::Collect(expose::Sink& sink) const {
  // The lock covers only the copy: families may run the tool for a long time.
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void InitDefaultRegistry() { defaultRegistry() = NewRegistry(); }

Registry& DefaultRegistry() { return *defaultRegistry(); }

void Register(std::shared_ptr<const Metric> metric) { DefaultRegistry().Register(std::move(metric)); }

utils::Status RegisterPrometheus(expose::Registry& promReg) { return promReg.Register(defaultRegistry()); }

}  // namespace exporter

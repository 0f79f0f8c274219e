// The collector registry: the process-wide ordered list of metric families.
// It describes nothing, so the metrics registry files it unchecked, and it
// collects its families in registration order on the caller's thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "expose/model.h"
#include "expose/registry.h"

namespace exporter {

// One metric family collector.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(expose::Sink& sink) const = 0;
};

class Registry : public expose::Collector {
 public:
  void Register(std::shared_ptr<const Metric> metric);
  std::vector<std::shared_ptr<const Metric>> GetMetrics() const;

  void Describe(std::vector<expose::DescPtr>& out) const override;
  void Collect(expose::Sink& sink) const override;

 private:
  std::vector<std::shared_ptr<const Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide collector registry; created by InitDefaultRegistry at the
// top of main, before any family registers.
void InitDefaultRegistry();
Registry& DefaultRegistry();
void Register(std::shared_ptr<const Metric> metric);

// Adds the process-wide collector registry to a metrics registry as one collector.
utils::Status RegisterPrometheus(expose::Registry& promReg);

}  // namespace exporter

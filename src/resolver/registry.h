// The collector registry: the ordered list of metric families. It describes
// nothing, so the metrics registry files it unchecked, and it collects its
// families in registration order on the caller's thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "expose/model.h"
#include "expose/registry.h"
#include "resolver/source.h"

namespace resolver {

struct baseMetrics;

// One metric family collector.
class Metric {
 public:
  virtual ~Metric() = default;
  // scrape is shared by the families of one collect.
  virtual void Collect(expose::Sink& sink, Scrape& scrape) const = 0;
  // The family's descriptor and label names.
  virtual const baseMetrics& Base() const = 0;
};

class Registry {
 public:
  void Register(std::shared_ptr<const Metric> metric);
  std::vector<std::shared_ptr<const Metric>> GetMetrics() const;
  // Collects every family in registration order, as one scrape ending at
  // the sink's deadline.
  void Collect(expose::Sink& sink) const;

 private:
  std::vector<std::shared_ptr<const Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

// Where the families meet the metrics registry: the collector registry seen
// as one unchecked collector of the exposition side.
class RegistryCollector final : public expose::Collector {
 public:
  explicit RegistryCollector(std::shared_ptr<const Registry> families) : families_(std::move(families)) {}
  void Describe(std::vector<expose::DescPtr>& out) const override;
  void Collect(expose::Sink& sink) const override;

 private:
  std::shared_ptr<const Registry> families_;
};

// Adds the collector registry to a metrics registry as one collector.
utils::Status RegisterPrometheus(expose::Registry& promReg, std::shared_ptr<const Registry> families);

}  // namespace resolver

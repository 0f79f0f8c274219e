// The resolver's state beyond its nine statistics, as systemd-resolved's bus
// reports it: its settings, whether DNSSEC is supported, its servers, and the
// same per link. One family per series name, each reading the scrape's one
// bus reading; when a scrape's statistics come from the tool, which reports
// nothing of this, they send nothing, so the tool's exposition stays as it
// was.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expose/model.h"
#include "resolver/families.h"
#include "resolver/registry.h"
#include "resolver/source.h"

namespace resolver {

// The first part of every name these families send. It keeps them apart from
// the four fixed families and from any exporter of the same host.
inline constexpr std::string_view kStatePrefix = "resolved_";

class StateFamily final : public Metric {
 public:
  // Sends the family's samples for one reading.
  using Emit = void (*)(const baseMetrics& base, const BusReading& reading, expose::Sink& sink);

  StateFamily(std::shared_ptr<const baseMetrics> base, std::shared_ptr<const StatsSource> source, Emit emit)
      : base_(std::move(base)), source_(std::move(source)), emit_(emit) {}
  void Collect(expose::Sink& sink, Scrape& scrape) const override;
  const baseMetrics& Base() const override { return *base_; }

 private:
  std::shared_ptr<const baseMetrics> base_;
  std::shared_ptr<const StatsSource> source_;
  Emit emit_;
};

// Registers the state families, reading source, after what registry holds.
void RegisterStateFamilies(Registry& registry, const std::shared_ptr<const StatsSource>& source);

}  // namespace resolver

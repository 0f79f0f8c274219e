// The resolver's families as one collector of the metrics registry: the four
// statistics families, the state families, then the Monitor's series (the
// last, so a slow Monitor never holds up the others), collected in order on
// the caller's thread. One collect is one scrape: its families share one
// resolver::Scrape, so they see one choice of source and one bus reading, and
// none of them waits past the gather's deadline.
#pragma once

#include <memory>
#include <vector>

#include "expose/model.h"
#include "families/monitor_families.h"
#include "families/state_families.h"
#include "families/stats_families.h"
#include "resolver/monitor.h"
#include "resolver/source.h"

namespace families {

class ResolverFamilies final : public expose::Collector {
 public:
  // monitor may be null: no Monitor series.
  ResolverFamilies(std::vector<std::shared_ptr<const StatsFamily>> stats,
                   std::vector<std::shared_ptr<const StateFamily>> state,
                   std::shared_ptr<const MonitorFamilies> monitor = nullptr)
      : stats_(std::move(stats)), state_(std::move(state)), monitor_(std::move(monitor)) {}
  // Describes nothing, so the metrics registry takes the families unchecked:
  // nothing is tested at registration, and their samples are still checked
  // at every gather.
  void Describe(std::vector<expose::DescPtr>& /*out*/) const override {}
  void Collect(expose::Sink& sink) const override;

 private:
  std::vector<std::shared_ptr<const StatsFamily>> stats_;
  std::vector<std::shared_ptr<const StateFamily>> state_;
  std::shared_ptr<const MonitorFamilies> monitor_;
};

// The service's families: the four statistics families and the state
// families, all reading source, and the Monitor's series read from monitor
// (none when it is null) beside the bus's numbers.
std::shared_ptr<const ResolverFamilies> NewResolverFamilies(
    const std::shared_ptr<const resolver::StatsSource>& source,
    std::shared_ptr<const resolver::MonitorSource> monitor = nullptr);

}  // namespace families

// The resolver's families as one collector of the metrics registry: the four
// statistics families, then the state families, collected in that order on
// the caller's thread. One collect is one scrape: its families share one
// resolver::Scrape, so they see one choice of source and one bus reading, and
// none of them waits past the gather's deadline.
#pragma once

#include <memory>
#include <vector>

#include "expose/model.h"
#include "families/state_families.h"
#include "families/stats_families.h"
#include "resolver/source.h"

namespace families {

class ResolverFamilies final : public expose::Collector {
 public:
  ResolverFamilies(std::vector<std::shared_ptr<const StatsFamily>> stats,
                   std::vector<std::shared_ptr<const StateFamily>> state)
      : stats_(std::move(stats)), state_(std::move(state)) {}
  // Describes nothing, so the metrics registry takes the families unchecked:
  // nothing is tested at registration, and their samples are still checked
  // at every gather.
  void Describe(std::vector<expose::DescPtr>& /*out*/) const override {}
  void Collect(expose::Sink& sink) const override;

 private:
  std::vector<std::shared_ptr<const StatsFamily>> stats_;
  std::vector<std::shared_ptr<const StateFamily>> state_;
};

// The service's families: the four statistics families and the state
// families, all reading source.
std::shared_ptr<const ResolverFamilies> NewResolverFamilies(const std::shared_ptr<const resolver::StatsSource>& source);

}  // namespace families

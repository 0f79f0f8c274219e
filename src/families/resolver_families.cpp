/*
 * Passes one scrape by reference through both lists of families, so what an earlier family leaves
 * in it reaches the later ones; a copy for each would lose that.
 */
#include "families/resolver_families.h"

#include "families/family.h"

namespace families {

void ResolverFamilies::Collect(expose::Sink& sink) const {
  resolver::Scrape scrape = ScrapeOf(sink);
  for (const auto& family : stats_) family->Collect(sink, scrape);
  for (const auto& family : state_) family->Collect(sink, scrape);
}

std::shared_ptr<const ResolverFamilies> NewResolverFamilies(
    const std::shared_ptr<const resolver::StatsSource>& source) {
  return std::make_shared<ResolverFamilies>(NewStatsFamilies(source), NewStateFamilies(source));
}

}  // namespace families

// The probe's series, made from its figures at each scrape: the scrape never
// looks anything up itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expose/model.h"
#include "resolver/probe.h"

namespace families {

// resolved_probe_duration_seconds{name} (histogram),
// resolved_probe_results_total{name,result} (every result of every name, from
// the first scrape), resolved_probe_authenticated_total{name} and
// resolved_probe_last_success_timestamp_seconds{name} (once a lookup of the
// name succeeded). names are the probe's, in its order.
std::shared_ptr<const expose::Collector> NewProbeCollector(std::vector<std::string> names,
                                                           std::shared_ptr<const resolver::ProbeFigures> figures);

}  // namespace families

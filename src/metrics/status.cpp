/*
 * Reports a fixed gauge of 1 with no label values, so it needs no statistics source.
 */
#include "metrics/metrics.h"

namespace metrics {

void Status::Collect(expose::Sink& sink) const { collect(sink, {}, 1); }

std::shared_ptr<Status> NewStatus(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<Status>(newBaseMetrics(std::move(name), std::move(help), std::move(labels)));
}

}  // namespace metrics

// A registry of collectors. Gather runs them all, checks every sample, drops
// the ones that fail, and returns families sorted by name with samples sorted
// by label values (byte order).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "expose/model.h"

namespace expose {

struct Gathered {
  std::vector<MetricFamily> families;
  std::vector<utils::Error> errors;
};

class Registry {
 public:
  utils::Status Register(std::shared_ptr<const Collector> collector);
  Gathered Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  // Implementation detail of the layer: descriptor bookkeeping for checked collectors.
  std::vector<DescPtr> described_;
};

}  // namespace expose

// A registry of collectors. Gather runs them all, checks every sample, drops
// the ones that fail, and returns families sorted by name with samples sorted
// by label values (byte order).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "expose/model.h"
#include "utils/deadline.h"

namespace expose {

struct Gathered {
  std::vector<MetricFamily> families;
  std::vector<utils::Error> errors;
};

// Register checks what a collector describes: every descriptor must be valid,
// unique by name and constant label values, and consistent (help text and
// label names) with any other descriptor of the same name. A collector that
// describes nothing is taken unchecked and can always be registered.
//
// Gather runs the collectors one after the other in registration order on the
// calling thread, then checks each sample; a sample that fails is dropped and
// its error reported, in collection order. Safe to call from several threads.
// Each collector sees deadline through its sink.
class Registry {
 public:
  utils::Status Register(std::shared_ptr<const Collector> collector);
  Gathered Gather(utils::Deadline deadline = utils::kNoDeadline) const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    // What a checked collector described, by name and constant label values;
    // empty for an unchecked collector.
    std::unordered_map<std::string, DescPtr> described;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Entry>> collectors_;
  // Over all checked collectors: descriptors by identity, and the first
  // descriptor of each name, against which later ones must agree.
  std::unordered_map<std::string, DescPtr> descsById_;
  std::unordered_map<std::string, DescPtr> descsByName_;
};

}  // namespace expose

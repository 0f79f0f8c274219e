// Where the families' statistics come from, and what the families of one
// scrape share while reading them.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "expose/model.h"

namespace resolver {

// Statistic name, exactly as cut from the tool's line, to its value.
using Stats = std::unordered_map<std::string, double>;

// One collect of the families: when the scrape has to be answered by, and,
// for a source that reads every statistic in one round trip, that reading,
// so the families of one scrape see numbers taken at one moment.
struct Scrape {
  expose::Deadline deadline = expose::kNoDeadline;
  std::optional<Stats> snapshot;
};

// Each Get builds a fresh map owned by the caller; implementations log their
// own failures, stop waiting at the scrape's deadline, and must be safe to
// call from several threads at once (each with its own Scrape).
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual Stats Get(Scrape& scrape) const = 0;
  // A read outside any scrape: no deadline but the source's own.
  Stats Get() const {
    Scrape alone;
    return Get(alone);
  }
};

}  // namespace resolver

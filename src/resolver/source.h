// Where the families' statistics come from, and what the families of one
// scrape share while reading them.
#pragma once

#include <optional>
#include <string>

#include "resolver/resolver_state.h"
#include "utils/deadline.h"

namespace resolver {

class StatsSource;

// One collect of the families: when the scrape has to be answered by and
// what its first read settled for the reads after it, so the families of one
// scrape see one source and numbers taken at one moment.
struct Scrape {
  utils::Deadline deadline = utils::kNoDeadline;
  // The bus's reading, taken by the first family that asked for it.
  std::optional<BusReading> reading;
  // Set by a source that chooses per scrape: the source it chose, and what
  // ruled out the ones before it (the chosen source's failure text names it).
  const StatsSource* chosen = nullptr;
  std::string ruledOut;
};

// Each Get builds a fresh map owned by the caller; implementations log their
// own failures, stop waiting at the scrape's deadline, and must be safe to
// call from several threads at once (each with its own Scrape).
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual Stats Get(Scrape& scrape) const = 0;
  // The bus reading this scrape's statistics come from, taking it when no
  // family has yet; null for a source that reads no more than the nine
  // statistics (the tool).
  virtual const BusReading* Reading(Scrape& /*scrape*/) const { return nullptr; }
  // A read outside any scrape: no deadline but the source's own.
  Stats Get() const {
    Scrape alone;
    return Get(alone);
  }
};

}  // namespace resolver

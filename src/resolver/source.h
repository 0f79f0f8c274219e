// Where the families' statistics come from, and what the families of one
// scrape share while reading them.
#pragma once

#include <optional>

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
  // Set by a source that chooses per scrape: the source it chose, and
  // whether the tool is asked when the bus does not answer (the bus's failure
  // line then says so).
  const StatsSource* chosen = nullptr;
  bool toolAfterBus = false;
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
  // Whether the source itself answers in the log for what this scrape's
  // statistics lack, so that the families log no line per missing one. The
  // tool does not: each family logs its missing statistics.
  virtual bool ReportsMissing(Scrape& /*scrape*/) const { return false; }
  // A read outside any scrape: no deadline but the source's own.
  Stats Get() const {
    Scrape alone;
    return Get(alone);
  }
};

}  // namespace resolver

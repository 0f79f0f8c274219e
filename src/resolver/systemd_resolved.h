// The resolver statistics reader: runs `systemd-resolve --statistics` and
// returns the statistics it printed. It never fails; every problem goes to the
// process logger and the caller gets whatever was read.
#pragma once

#include "resolver/command.h"
#include "resolver/source.h"

namespace resolver {

// The statistics tool, looked up on PATH: by each run, and by the choice of
// the `auto` source, so that the two agree.
inline constexpr const char* kTool = "systemd-resolve";

// Runs the statistics tool found on PATH once per Get.
class ToolStatsSource final : public StatsSource {
 public:
  using StatsSource::Get;
  Stats Get(Scrape& scrape) const override;

 private:
  // Runs that did not end after their kill at a deadline, reaped at later runs.
  mutable Reaper reaper_;
};

// One run of the tool: ToolStatsSource().Get().
Stats GetSystemdResolvedStats();

}  // namespace resolver

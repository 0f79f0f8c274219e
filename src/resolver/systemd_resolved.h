// The resolver statistics reader: runs `systemd-resolve --statistics` and
// returns the statistics it printed. It never fails; every problem goes to the
// process logger and the caller gets whatever was read.
#pragma once

#include <string>
#include <unordered_map>

namespace resolver {

// Statistic name, exactly as cut from the tool's line, to its value.
using Stats = std::unordered_map<std::string, double>;

// Where statistics come from. Each Get builds a fresh map owned by the caller;
// implementations log their own failures and must be safe to call from
// several threads at once.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual Stats Get() const = 0;
};

// Runs the statistics tool found on PATH once per Get.
class ToolStatsSource final : public StatsSource {
 public:
  Stats Get() const override;
};

// One run of the tool: ToolStatsSource().Get().
Stats GetSystemdResolvedStats();

}  // namespace resolver

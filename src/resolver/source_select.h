// Which statistics source the metric families read: the statistics tool (the
// default) or systemd-resolved over D-Bus. The families hold the selection
// from the start; set-up makes the choice right after the configuration file
// is read, before any scrape can run, and it never changes afterwards.
#pragma once

#include <atomic>
#include <memory>

#include "resolver/dbus_source.h"
#include "resolver/systemd_resolved.h"

namespace resolver {

enum class SourceKind { Tool, Dbus };

// A source that forwards each Get to the selected one.
class SelectedStatsSource final : public StatsSource {
 public:
  explicit SelectedStatsSource(DbusOptions dbus = {});

  void Select(SourceKind kind);
  using StatsSource::Get;
  Stats Get(Scrape& scrape) const override;

 private:
  ToolStatsSource tool_;
  DbusStatsSource dbus_;
  // Written by set-up before the serving threads exist and only read
  // afterwards; atomic so that a test selecting again between scrapes stays
  // well defined.
  std::atomic<const StatsSource*> selected_;
};

}  // namespace resolver

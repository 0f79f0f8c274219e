// Which statistics source the metric families read: the statistics tool (the
// default), systemd-resolved over D-Bus, or, per scrape, the tool when it is
// on PATH and else the bus. The families hold the selection from the start;
// set-up makes the choice right after the configuration file is read, before
// any scrape can run, and it never changes afterwards.
#pragma once

#include <atomic>
#include <memory>

#include "resolver/dbus_source.h"
#include "resolver/systemd_resolved.h"

namespace resolver {

enum class SourceKind { Tool, Dbus, Auto };

// A source that forwards each read to the selected one. Under Auto the
// choice is made at a scrape's first read and holds for the whole scrape.
class SelectedStatsSource final : public StatsSource {
 public:
  explicit SelectedStatsSource(DbusOptions dbus = {});

  void Select(SourceKind kind);
  using StatsSource::Get;
  Stats Get(Scrape& scrape) const override;
  const BusReading* Reading(Scrape& scrape) const override;

 private:
  const StatsSource& choose(Scrape& scrape) const;

  ToolStatsSource tool_;
  DbusStatsSource dbus_;
  // Written by set-up before the serving threads exist and only read
  // afterwards; atomic so that a test selecting again between scrapes stays
  // well defined.
  std::atomic<SourceKind> kind_{SourceKind::Tool};
};

}  // namespace resolver

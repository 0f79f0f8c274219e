// Which statistics source the metric families read: the statistics tool,
// systemd-resolved over D-Bus, or, per scrape, the bus when it answers and
// else the tool (auto, the default). The families hold the selection from
// the start; set-up makes the choice right after the configuration file is
// read, before any scrape can run, and it never changes afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "resolver/dbus_source.h"
#include "resolver/systemd_resolved.h"

namespace resolver {

enum class SourceKind { Tool, Dbus, Auto };

// How long auto leaves the bus alone after it failed, while the tool is on
// PATH to answer instead.
inline constexpr std::chrono::milliseconds kBusRest{30'000};

// A source that forwards each read to the selected one. Under Auto the
// choice is made at a scrape's first read and holds for the whole scrape:
// - no socket at the bus's address (no system bus on this machine): the
//   tool, with nothing tried or logged for the bus, so the scrape is exactly
//   the tool source's;
// - else the bus, when its reading has all nine statistics;
// - else the tool. The bus then rests for busRest while the tool is on PATH
//   (a stuck bus would cost every scrape the bus's deadline first); without
//   the tool it is asked again at the next scrape.
class SelectedStatsSource final : public StatsSource {
 public:
  explicit SelectedStatsSource(DbusOptions dbus = {}, std::chrono::milliseconds busRest = kBusRest);

  void Select(SourceKind kind);
  using StatsSource::Get;
  Stats Get(Scrape& scrape) const override;
  const BusReading* Reading(Scrape& scrape) const override;
  bool ReportsMissing(Scrape& scrape) const override;

 private:
  using Clock = std::chrono::steady_clock;

  const StatsSource& choose(Scrape& scrape) const;
  const StatsSource& chooseAuto(Scrape& scrape) const;

  ToolStatsSource tool_;
  DbusStatsSource dbus_;
  const std::chrono::milliseconds busRest_;
  // Written by set-up before the serving threads exist and only read
  // afterwards; atomic so that a test selecting again between scrapes stays
  // well defined.
  std::atomic<SourceKind> kind_{SourceKind::Tool};
  // Until when auto leaves the bus alone, in Clock's ticks.
  mutable std::atomic<Clock::rep> restUntil_{0};
};

}  // namespace resolver

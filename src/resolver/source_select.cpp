#include "resolver/source_select.h"

#include "resolver/command.h"

namespace resolver {
namespace {

// The program ToolStatsSource runs.
constexpr const char* kTool = "systemd-resolve";

}  // namespace

SelectedStatsSource::SelectedStatsSource(DbusOptions dbus, std::chrono::milliseconds busRest)
    : dbus_(std::move(dbus)), busRest_(busRest) {}

void SelectedStatsSource::Select(SourceKind kind) { kind_.store(kind, std::memory_order_release); }

const StatsSource& SelectedStatsSource::choose(Scrape& scrape) const {
  if (scrape.chosen == &tool_ || scrape.chosen == &dbus_) return *scrape.chosen;
  switch (kind_.load(std::memory_order_acquire)) {
    case SourceKind::Tool: scrape.chosen = &tool_; break;
    case SourceKind::Dbus: scrape.chosen = &dbus_; break;
    case SourceKind::Auto: scrape.chosen = &chooseAuto(scrape); break;
  }
  return *scrape.chosen;
}

const StatsSource& SelectedStatsSource::chooseAuto(Scrape& scrape) const {
  // One stat of the socket: a machine without a system bus pays no more for
  // auto than for the tool.
  if (NoSocketAt(dbus_.Address())) return tool_;
  const auto now = Clock::now();
  // The same search the tool's run makes, so that a rest never leaves a
  // scrape with neither.
  if (now.time_since_epoch().count() < restUntil_.load(std::memory_order_relaxed) && LookPath(kTool)) return tool_;
  scrape.toolAfterBus = true;
  if (dbus_.Reading(scrape)->complete) return dbus_;
  restUntil_.store((Clock::now() + busRest_).time_since_epoch().count(), std::memory_order_relaxed);
  return tool_;
}

Stats SelectedStatsSource::Get(Scrape& scrape) const { return choose(scrape).Get(scrape); }

const BusReading* SelectedStatsSource::Reading(Scrape& scrape) const { return choose(scrape).Reading(scrape); }

bool SelectedStatsSource::ReportsMissing(Scrape& scrape) const { return choose(scrape).ReportsMissing(scrape); }

}  // namespace resolver

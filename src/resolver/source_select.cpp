#include "resolver/source_select.h"

#include "resolver/command.h"

namespace resolver {

SelectedStatsSource::SelectedStatsSource(DbusOptions dbus) : dbus_(std::move(dbus)) {}

void SelectedStatsSource::Select(SourceKind kind) { kind_.store(kind, std::memory_order_release); }

const StatsSource& SelectedStatsSource::choose(Scrape& scrape) const {
  if (scrape.chosen == &tool_ || scrape.chosen == &dbus_) return *scrape.chosen;
  switch (kind_.load(std::memory_order_acquire)) {
    case SourceKind::Tool: scrape.chosen = &tool_; break;
    case SourceKind::Dbus: scrape.chosen = &dbus_; break;
    case SourceKind::Auto:
      // The same search the tool's run makes, so the choice and the run agree.
      if (auto found = LookPath(kTool)) {
        scrape.chosen = &tool_;
      } else {
        scrape.chosen = &dbus_;
        scrape.ruledOut = "tool: " + found.error().Text();
      }
      break;
  }
  return *scrape.chosen;
}

Stats SelectedStatsSource::Get(Scrape& scrape) const { return choose(scrape).Get(scrape); }

const BusReading* SelectedStatsSource::Reading(Scrape& scrape) const { return choose(scrape).Reading(scrape); }

}  // namespace resolver

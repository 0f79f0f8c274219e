#include "resolver/source_select.h"

namespace resolver {

SelectedStatsSource::SelectedStatsSource(DbusOptions dbus) : dbus_(std::move(dbus)), selected_(&tool_) {}

void SelectedStatsSource::Select(SourceKind kind) {
  selected_.store(kind == SourceKind::Dbus ? static_cast<const StatsSource*>(&dbus_) : &tool_,
                  std::memory_order_release);
}

Stats SelectedStatsSource::Get(Scrape& scrape) const { return selected_.load(std::memory_order_acquire)->Get(scrape); }

}  // namespace resolver

#include "systemd/source_select.h"

#include <atomic>

#include "systemd/dbus_source.h"

namespace systemd {
namespace {

const StatsSource& toolSource() {
  static const ToolStatsSource source;
  return source;
}

const StatsSource& dbusSource() {
  static const DbusStatsSource source;
  return source;
}

// The one piece of process-wide state: written by set-up before the serving
// threads exist, only read afterwards. Atomic so that a test selecting again
// between scrapes stays well defined.
std::atomic<const StatsSource*> selected{nullptr};

class selectingSource final : public StatsSource {
 public:
  Stats Get() const override {
    const StatsSource* s = selected.load(std::memory_order_acquire);
    return s != nullptr ? s->Get() : toolSource().Get();
  }
};

}  // namespace

void SelectStatsSource(std::string_view name) {
  selected.store(name == kDbusSourceName ? &dbusSource() : &toolSource(), std::memory_order_release);
}

std::shared_ptr<const StatsSource> SelectedStatsSource() {
  static const std::shared_ptr<const StatsSource> source = std::make_shared<selectingSource>();
  return source;
}

}  // namespace systemd

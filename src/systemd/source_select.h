// Which statistics source the metric families read: the statistics tool (the
// default) or systemd-resolved over D-Bus. The families hold the selecting
// source from process start; the choice is made once during set-up, right
// after the configuration file is read and before any scrape can run, and
// never changes afterwards.
#pragma once

#include <memory>
#include <string_view>

#include "systemd/systemd_resolved.h"

namespace systemd {

// Names of the sources as the configuration file writes them.
inline constexpr std::string_view kToolSourceName = "tool";
inline constexpr std::string_view kDbusSourceName = "dbus";

// Selects the source by name: "dbus" the D-Bus source, anything else the tool
// (the configuration decoder admits no other names). Call it during set-up
// only, before any thread reads statistics.
void SelectStatsSource(std::string_view name);

// A source that forwards each Get to the selected one.
std::shared_ptr<const StatsSource> SelectedStatsSource();

}  // namespace systemd

// The config option (path of the configuration file) and the short letter
// of help.
#pragma once

#include <string>

#include "cli/option_table.h"

namespace exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/velk-exporter/tarvik.yaml";

struct OptionSlots {
  const std::string* configPath = nullptr;
};

// Gives help the short letter h and appends config (short letter c).
OptionSlots RegisterOptions(cli::OptionTable& table);
// The same for the process-wide table; ConfigPath reads its slot.
void RegisterOptions();

const std::string& ConfigPath();

}  // namespace exporter

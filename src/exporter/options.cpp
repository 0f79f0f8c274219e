/*
 * Registers the config option and keeps its slot for ConfigPath.
 */
#include "exporter/options.h"

namespace exporter {
namespace {

OptionSlots slots;
const std::string kUnregistered;

}  // namespace

OptionSlots RegisterOptions(cli::OptionTable& table) {
  table.Short("help", 'h');
  return OptionSlots{table.Text("config", "Configuration file", kDefaultConfigPath, 'c')};
}

void RegisterOptions() { slots = RegisterOptions(cli::Options()); }

// Until RegisterOptions() has run the slot is null, and kUnregistered is returned.
const std::string& ConfigPath() { return slots.configPath ? *slots.configPath : kUnregistered; }

}  // namespace exporter

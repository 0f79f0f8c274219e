// A fresh option table holding the program's thirteen entries in the
// program's registration order, with their slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/option_table.h"

namespace clitest {

// Read-only views of the option values, null until RegisterProgramOptions fills them in. They own
// nothing.
struct ProgramSlots {
  const std::string* scrapeUri = nullptr;
  const bool* insecure = nullptr;
  const std::string* config = nullptr;
  const std::chrono::nanoseconds* interval = nullptr;
  const std::int64_t* size = nullptr;
  const bool* useRatelimit = nullptr;
  const bool* promReg = nullptr;
};

// The order of the calls is the order of the lines in kHelp80, so moving one changes the help
// text. Defaults are passed as text. With std::nullopt there is none, and help then shows the
// placeholder SCRAPE_URI in place of a value.
inline ProgramSlots RegisterProgramOptions(cli::OptionTable& table) {
  ProgramSlots s;
  s.scrapeUri = table.Text("scrape_uri", "Scrape URI", std::nullopt, 's');
  s.insecure = table.Bool("insecure", "Ignore server certificate if using https, Default: false.");
  // The table already has a "help" entry, so this just gives it a letter; its line stays first in
  // the help output.
  table.Short("help", 'h');
  s.config = table.Text("config", "Configuration file", "/etc/velk-exporter/tarvik.yaml", 'c');
  s.interval = table.Duration("rate_limit_interval", "rate limit interval", "1s");
  s.size = table.Integer("rate_limit_size", "rate limit size", "100");
  s.useRatelimit = table.Bool("use_ratelimit", "use rate limit");
  s.promReg = table.Bool("enable-default-prom-reg", "enable default prom reg");
  return s;
}

// The table lives on the heap, so its address stays the same if this struct is moved.
struct ProgramTable : ProgramSlots {
  std::unique_ptr<cli::OptionTable> table = std::make_unique<cli::OptionTable>();

  // The base part is built before the table member exists, so the slots can be filled only here in
  // the body, once the table has been created.
  ProgramTable() { static_cast<ProgramSlots&>(*this) = RegisterProgramOptions(*table); }

  // The fixed path makes "tarvik" the name in messages, and the default environment leads to help
  // at 80 columns.
  cli::OptionTable::Outcome Parse(const std::vector<std::string>& words, cli::Environment env = {}) {
    return table->Parse("/usr/bin/tarvik", words, env);
  }
};

// The help output at 80 columns.
inline const char* const kHelp80 =
    "usage: tarvik [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                     Show context-sensitive help (also try\n"
    "                                 --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"
    "      --insecure                 Ignore server certificate if using https,\n"
    "                                 Default: false.\n"
    "  -c, --config=\"/etc/velk-exporter/tarvik.yaml\"  \n"
    "                                 Configuration file\n"
    "      --rate_limit_interval=1s   rate limit interval\n"
    "      --rate_limit_size=100      rate limit size\n"
    "      --use_ratelimit            use rate limit\n"
    "      --enable-default-prom-reg  enable default prom reg\n"
    "\n";

}  // namespace clitest

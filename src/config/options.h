// The program's command line: its option table, built in one place in the
// order the help output lists it, and the values a parse leaves behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace cli {
class OptionTable;
}  // namespace cli

namespace config {

inline constexpr const char* kDefaultConfigPath = "/etc/velk-exporter/tarvik.yaml";

// What the command line said, once parsed and checked.
struct Options {
  std::string ScrapeUri;
  bool Insecure = false;
  std::string ConfigPath = kDefaultConfigPath;
  std::chrono::nanoseconds RateLimitInterval{std::chrono::seconds(1)};
  std::int64_t RateLimitSize = 100;
  bool UseRatelimit = false;
  bool EnableDefaultPromReg = false;
};

// The option table with the program's entries and the slots a parse fills.
class CommandLine {
 public:
  // Registers scrape_uri, insecure, the help's short letter, config,
  // rate_limit_interval, rate_limit_size, use_ratelimit and
  // enable-default-prom-reg: the help output and the manual list them so.
  CommandLine();
  ~CommandLine();
  CommandLine(CommandLine&&) noexcept;
  CommandLine& operator=(CommandLine&&) noexcept;

  // Parses the process's arguments; on help or a bad command line it writes
  // the output and ends the process. Then warns about an unusable scrape URI
  // (which falls back to none) and about insecure mode.
  Options Parse(int argc, char** argv);

  // The slots as they stand, without the checks Parse makes.
  Options Values() const;

 private:
  std::unique_ptr<cli::OptionTable> table_;
  const std::string* scrapeUri_;
  const bool* insecure_;
  const std::string* configPath_;
  const std::chrono::nanoseconds* rateLimitInterval_;
  const std::int64_t* rateLimitSize_;
  const bool* useRatelimit_;
  const bool* enableDefaultPromReg_;
};

// Warns about an unusable scrape URI, which is then replaced by none, and
// about insecure mode.
void CheckOptions(Options& options);

}  // namespace config

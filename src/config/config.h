// The common configuration record and the two reads of the configuration
// file: the first, whole, into the common record; the second, streamed, of
// the exporter settings, which nothing uses: it only reports what it finds
// wrong with them. Neither read stops set-up: what could not be read or
// decoded leaves the defaults (or the fields that did decode) in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/probe.h"
#include "logger/logger.h"
#include "utils/result.h"

namespace config {

// Names of the statistics sources as the configuration file writes them.
inline constexpr std::string_view kToolSourceName = "tool";
inline constexpr std::string_view kDbusSourceName = "dbus";
inline constexpr std::string_view kAutoSourceName = "auto";

// After a read that failed, in the reads' log lines and the service's own.
// Fixed texts: operators' log searches and tests match them as they are.
inline constexpr const char* kUseDefaultConfigLine = "Use default config";

struct Config {
  logger::Config Logging;
  std::string Address = "127.0.0.1";
  std::int64_t Port = 9063;
  std::string MetricsPath = "/metrics";
  // Where the resolver statistics come from: "auto" (on each scrape the bus
  // when it answers, else the tool), "tool" (the statistics tool) or "dbus"
  // (systemd-resolved over D-Bus). Any other value is a type error and keeps
  // the previous one; null means "auto", the default.
  std::string StatisticsSource = std::string(kAutoSourceName);
  // The web configuration file (TLS, basic auth, extra headers); empty: plain
  // HTTP with none of them. Read by LoadWebConfig, not here.
  std::string WebConfigFile{};
  // The lookup probe; absent, or set aside for an error in it: no probe.
  std::optional<ProbeConfig> Probe = std::nullopt;
  // Subscribe to the resolver's query stream and count every lookup it
  // completes; false (or absent): nothing of it runs.
  bool QueryMonitor = false;
};

// The first read: the whole file decoded into cfg. Logs its outcome
// ("Failed to read config file: …", "Failed to parse config file: …" then
// "Use default config"; or "Loaded config file from: …" then "CommonConfig
// file loaded"). Never fails.
void LoadConfig(Config& cfg, const std::string& path);

// The second read: the exporter settings (scrape_uri, insecure) are decoded
// with the types they have and then dropped. A path that cannot be examined
// is logged and is no error; an open failure is logged and returned;
// otherwise returns the decoder's error: "EOF" when the file holds no
// document, "yaml: …" else.
utils::Status Unpack(const std::string& path);

// Decoding of a text already in memory, as the reads do it. DecodeConfig
// succeeds on a text without a document; DecodeSettings answers "EOF".
utils::Status DecodeConfig(Config& cfg, std::string_view text);
utils::Status DecodeSettings(std::string_view text);

}  // namespace config

// The lookup probe's part of the configuration file: the top-level "probe"
// mapping. It is read apart from the rest, so that a mistake in it costs the
// probe alone: the service starts as usual, without a probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_document.h"
#include "utils/result.h"

namespace config {

inline constexpr std::size_t kProbeMaxNames = 32;
inline constexpr std::chrono::seconds kProbeMinInterval{1};

struct ProbeConfig {
  std::vector<std::string> Names;  // 1 to kProbeMaxNames, each a valid DNS name, no two alike
  std::chrono::nanoseconds Interval = std::chrono::seconds(30);  // between two lookups of one name
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);    // per lookup, at most Interval
  bool BypassCache = false;                                      // ask the resolver not to answer from its cache
};

// A name the resolver would take as a host name: dot-separated labels of 1 to
// 63 bytes of letters, digits, '-' and '_' (no '-' at either end of a label),
// at most 253 bytes without the optional final dot.
bool IsValidDnsName(std::string_view name);

// The "probe" key of the document's root mapping: nothing when it is absent
// (or the document is not a mapping, which the first read reports), the
// settings when they are all valid, else an error that names the key at
// fault ("probe.interval: ...").
utils::Result<std::optional<ProbeConfig>> DecodeProbe(const yaml::Document& doc);
utils::Result<std::optional<ProbeConfig>> DecodeProbe(std::string_view text);

// DecodeProbe for the first read: an error is logged ("Invalid probe
// configuration, no probe runs: ...") and gives no probe; a text that is not
// YAML gives none quietly, as the first read reports it.
std::optional<ProbeConfig> LoadProbe(std::string_view text);

}  // namespace config

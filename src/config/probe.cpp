/*
 * Turns the probe mapping of a configuration document into a checked record, or into one error
 * that names the key and mostly the line. Three results are kept apart: no probe key gives an
 * empty optional, a usable mapping gives a record, and a mistake gives an error. Keys are first
 * decoded one by one in file order, and the limits that involve defaults or two keys are tested
 * once all are read. LoadProbe, the outermost step, logs a mistake and reduces it to no probe.
 */
#include "config/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/yaml_scalar.h"
#include "logger/logger.h"
#include "utils/duration.h"
#include "utils/text.h"

namespace config {
namespace {

using yaml::Node;
using yaml::NodeKind;

// Fixed text: operators' log searches and tests match it as it is.
constexpr const char* kInvalidFormat = "Invalid probe configuration, no probe runs: {}";

utils::Error keyError(std::string_view key, std::string_view what) {
  return utils::Error(fmt::format("probe.{}: {}", key, what));
}

// A scalar quoted for a message; long values are cut.
std::string shown(const Node& node) {
  constexpr std::size_t kMax = 64;
  std::string text = node.value.size() > kMax ? node.value.substr(0, kMax) + "..." : node.value;
  return fmt::format("\"{}\" (line {})", text, node.line);
}

// The cast matters: isalnum is undefined for the negative values a plain char can hold for bytes
// above 127.
bool isLabelByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// Appends to out.Names, so the caller empties the list first. Names are stored as written; the
// folded form serves only to find duplicates.
utils::Status decodeNames(const yaml::Document& doc, const Node& node, ProbeConfig& out) {
  if (node.kind != NodeKind::Sequence) return keyError("names", fmt::format("must be a list (line {})", node.line));
  if (node.children.empty()) return keyError("names", "must name at least one host");
  if (node.children.size() > kProbeMaxNames)
    return keyError("names", fmt::format("at most {} names, not {}", kProbeMaxNames, node.children.size()));
  std::vector<std::string> seen;
  for (std::size_t child : node.children) {
    const Node& item = doc.Deref(doc.At(child));
    // Null is the one scalar type refused here. An entry such as 123 or true goes on as its text
    // and is judged as a name.
    if (item.kind != NodeKind::Scalar || yaml::ResolveScalar(item).kind == yaml::ScalarKind::Null)
      return keyError("names", fmt::format("every entry must be a name (line {})", item.line));
    if (!IsValidDnsName(item.value)) return keyError("names", fmt::format("{} is not a valid DNS name", shown(item)));
    // Case and a final dot do not make another name to the resolver.
    std::string key = utils::ToLowerAscii(item.value);
    // The validity check has already refused an empty name, so back() has a character to look at.
    // "Example.org." and "example.org" both become "example.org", and the second is reported as a
    // duplicate.
    if (key.back() == '.') key.pop_back();
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return keyError("names", fmt::format("{} is listed twice", shown(item)));
    seen.push_back(std::move(key));
    out.Names.push_back(item.value);
  }
  return {};
}

// Checks only the form of the value. Range checks wait in DecodeProbe, as interval and timeout may
// come in either order.
utils::Result<std::chrono::nanoseconds> decodeDuration(std::string_view key, const Node& node) {
  if (node.kind != NodeKind::Scalar)
    return keyError(key, fmt::format("must be a duration such as 30s (line {})", node.line));
  auto d = utils::ParseDuration(node.value);
  if (!d) return keyError(key, fmt::format("{} is not a duration such as 30s", shown(node)));
  return *d;
}

}  // namespace

bool IsValidDnsName(std::string_view name) {
  // One final dot is dropped before the length test, so 253 characters plus that dot still pass.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen. For "a..", one dot is
  // dropped, leaving "a."; after label "a" start is 2, equal to the size, and the empty label
  // there is refused. After a proper last label start is size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), isLabelByte)) return false;
    start = end + 1;
  }
  return true;
}

utils::Result<std::optional<ProbeConfig>> DecodeProbe(const yaml::Document& doc) {
  if (!doc.HasContent()) return std::optional<ProbeConfig>();
  const Node& root = doc.Deref(doc.Root());
  if (root.kind != NodeKind::Mapping) return std::optional<ProbeConfig>();
  // As elsewhere in the file, a repeated key's later value wins.
  const Node* probe = nullptr;
  // Children alternate between key and value, hence the step of two and the test that a value
  // follows.
  for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const Node& key = doc.Deref(doc.At(root.children[i]));
    if (key.kind == NodeKind::Scalar && key.value == "probe") probe = &doc.Deref(doc.At(root.children[i + 1]));
  }
  if (probe == nullptr) return std::optional<ProbeConfig>();
  if (probe->kind != NodeKind::Mapping)
    return utils::Error(fmt::format("probe: must be a mapping with at least names (line {})", probe->line));

  ProbeConfig out;
  bool haveNames = false;
  bool haveTimeout = false;
  for (std::size_t i = 0; i + 1 < probe->children.size(); i += 2) {
    const Node& key = doc.Deref(doc.At(probe->children[i]));
    const Node& value = doc.Deref(doc.At(probe->children[i + 1]));
    if (key.kind != NodeKind::Scalar) return utils::Error(fmt::format("probe: keys must be names (line {})", key.line));
    if (key.value == "names") {
      // A repeated names key replaces the earlier list instead of adding to it. The earlier list
      // must still be valid, since its errors return at once.
      out.Names.clear();
      if (auto st = decodeNames(doc, value, out); !st) return st.error();
      haveNames = true;
    } else if (key.value == "interval") {
      auto d = decodeDuration("interval", value);
      if (!d) return d.error();
      out.Interval = *d;
    } else if (key.value == "timeout") {
      auto d = decodeDuration("timeout", value);
      if (!d) return d.error();
      out.Timeout = *d;
      haveTimeout = true;
    } else if (key.value == "bypass_cache") {
      // Only a scalar is resolved; the node kind is tested again below so that the placeholder for
      // lists and mappings is never taken as a value.
      const auto scalar = value.kind == NodeKind::Scalar ? yaml::ResolveScalar(value) : yaml::Scalar{};
      if (value.kind != NodeKind::Scalar || scalar.kind != yaml::ScalarKind::Bool)
        return keyError("bypass_cache", fmt::format("must be true or false (line {})", value.line));
      out.BypassCache = scalar.boolValue;
    } else {
      // A misspelt key is an error, so it cannot quietly leave a default in force.
      return utils::Error(fmt::format(
          "probe: unknown key \"{}\" (line {}); known: names, interval, timeout, bypass_cache", key.value, key.line));
    }
  }
  if (!haveNames) return keyError("names", "is required");
  // From here on the defaults are tested too, as a key that was left out still holds its initial
  // value.
  if (out.Interval < kProbeMinInterval)
    return keyError("interval", fmt::format("{} is below the least of 1s", utils::FormatDuration(out.Interval)));
  if (out.Timeout <= std::chrono::nanoseconds::zero())
    return keyError("timeout", fmt::format("{} must be above zero", utils::FormatDuration(out.Timeout)));
  // Equal values pass: a timeout of 5s fits an interval of 5s, while 10s does not.
  if (out.Timeout > out.Interval) {
    // The default timeout under a short interval is not the operator's
    // doing: say which of the two to change.
    return keyError("timeout", fmt::format("{}{} is above probe.interval ({})", utils::FormatDuration(out.Timeout),
                                           haveTimeout ? "" : " (the default)", utils::FormatDuration(out.Interval)));
  }
  return std::optional<ProbeConfig>(std::move(out));
}

utils::Result<std::optional<ProbeConfig>> DecodeProbe(std::string_view text) {
  auto doc = yaml::ParseFirstDocument(text);
  if (!doc) return doc.error();
  return DecodeProbe(*doc);
}

}  // namespace config

namespace config {

std::optional<ProbeConfig> LoadProbe(std::string_view text) {
  auto doc = yaml::ParseFirstDocument(text);
  // Nothing is logged for a text that does not parse: LoadConfig decodes the same text right
  // afterwards and reports that error itself.
  if (!doc) return std::nullopt;
  auto probe = DecodeProbe(*doc);
  if (!probe) {
    logger::Errorf(kInvalidFormat, probe.error().Text());
    return std::nullopt;
  }
  return std::move(*probe);
}

}  // namespace config

// Fuzzes the cutting of tool output into lines, the per-line statistic
// parsing and the float syntax. Input: one byte choosing a chunk size, then
// the output bytes.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/stats_lines.h"
#include "utils/number.h"

namespace {

std::vector<std::string> cut(std::string_view data, std::size_t chunk) {
  resolver::LineReader reader;
  std::vector<std::string> lines;
  auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  bool going = true;
  for (std::size_t i = 0; going && i < data.size(); i += chunk) going = reader.Feed(data.substr(i, chunk), onLine);
  if (going) reader.Finish(onLine);
  return lines;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool sameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void checkNumber(std::string_view text) {
  auto got = utils::ParseFloat(text);
  if (!got) {
    const std::string& t = got.error().Text();
    check(t.starts_with("parsing \""), "refusal names the text");
    check(t.ends_with("\": invalid syntax") || t.ends_with("\": value out of range"), "refusal says why");
    return;
  }
  double v = *got;
  if (!std::isfinite(v)) return;
  // The shortest text of the value reads back as the same double.
  auto again = utils::ParseFloat(fmt::format("{}", v));
  check(again.ok() && sameDouble(*again, v), "round trip");
  // Where the C library reads the same syntax, it must agree.
  if (text.find('_') == std::string_view::npos) {
    std::string s(text);
    check(sameDouble(std::strtod(s.c_str(), nullptr), v), "agrees with strtod");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] * 257;
  std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto lines = cut(output, chunk);
  check(lines == cut(output, output.size() + 1), "chunking does not change the lines");

  for (const auto& line : lines) {
    check(line.size() < resolver::kMaxLine, "line fits the limit");
    auto parsed = resolver::ParseStatLine(line);
    if (!parsed) continue;
    check(line.find(':') != std::string::npos, "a statistic line has a colon");
    if (parsed->ok()) {
      check((*parsed)->key.find(':') == std::string_view::npos, "key stops at the first colon");
      check(resolver::TrimSpace((*parsed)->key) == (*parsed)->key, "key is trimmed");
    }
  }
  checkNumber(output);
  return 0;
}

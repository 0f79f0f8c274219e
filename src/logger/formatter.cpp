/*
 * Fills a line template from a log entry and supplies the time and field texts that go into it.
 * Times are first split into local calendar fields and nanoseconds, which the fixed layouts share;
 * a custom layout goes to strftime and has no access to the nanoseconds. Format then replaces one
 * placeholder after another in a growing string, so the order of its steps matters.
 */
#include "logger/formatter.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace logger {
namespace {

struct LocalTime {
  std::tm tm{};
  std::int64_t nanos = 0;
};

LocalTime toLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds down before 1970 too, so the fraction is never negative:
  // -0.25 s becomes second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(t);
  LocalTime lt;
  lt.nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

void appendDateTime(std::string& out, const LocalTime& lt, char separator) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                 lt.tm.tm_mon + 1, lt.tm.tm_mday, separator, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  // A zero fraction must leave here: trimming would erase all nine digits and a bare point would
  // remain.
  if (lt.nanos == 0) return;
  // Padding to nine digits keeps the leading zeros: 1500000 ns becomes "001500000", trimmed to
  // "0015".
  std::string frac = fmt::format("{:09d}", lt.nanos);
  frac.erase(frac.find_last_not_of('0') + 1);
  out.push_back('.');
  out += frac;
}

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string customTime(std::chrono::system_clock::time_point t, const std::string& layout) {
  const LocalTime lt = toLocal(t);
  // strftime reports 0 both for "too small" and for an empty result, so the
  // buffer grows a few times before the text is taken as empty.
  for (std::size_t cap = 128; cap <= 16384; cap *= 4) {
    // The sizes tried are 128, 512, 2048 and 8192 bytes; a text that fits none of them comes back
    // empty.
    std::string buf(cap, '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), layout.c_str(), &lt.tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return {};
}

}  // namespace

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  const LocalTime lt = toLocal(t);
  std::string out;
  // 35 is the full length with a four-digit year: 19 for date and time, 10 for the fraction, 6 for
  // the offset.
  out.reserve(35);
  appendDateTime(out, lt, 'T');
  const long offset = lt.tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is written separately, so the division works on the absolute value: -12600 s is 210
    // minutes, printed as -03:30.
    const long minutes = std::labs(offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string LongTime(std::chrono::system_clock::time_point t) {
  const LocalTime lt = toLocal(t);
  std::string out;
  appendDateTime(out, lt, ' ');
  const long offset = lt.tm.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                 lt.tm.tm_zone != nullptr ? lt.tm.tm_zone : "");
  return out;
}

std::optional<std::string> FieldText(const std::any& value) {
  // any_cast on a pointer gives null on a mismatch instead of throwing. The type must match
  // exactly, so a plain int is not taken as std::int64_t.
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* s = std::any_cast<const char*>(&value)) return *s != nullptr ? std::string(*s) : std::string();
  if (const auto* t = std::any_cast<std::chrono::system_clock::time_point>(&value)) return LongTime(*t);
  if (const auto* b = std::any_cast<bool>(&value)) return std::string(*b ? "true" : "false");
  if (const auto* i = std::any_cast<std::int64_t>(&value)) return std::to_string(*i);
  return std::nullopt;
}

std::string Formatter::Format(const logger::Entry& entry) const {
  std::string line = LogFormat.empty() ? std::string(DefaultLogFormat) : LogFormat;

  replaceFirst(line, "%time%",
               TimestampFormat.empty() ? RFC3339Nano(entry.time) : customTime(entry.time, TimestampFormat));
  // Each search covers the whole line, inserted text included. In the default template the
  // placeholders filled later stand before %message%, so the same words inside a message are not
  // mistaken for them.
  replaceFirst(line, "%message%", entry.message);
  replaceFirst(line, "%levelname%", upper(logger::LevelName(entry.level)));
  if (entry.caller) {
    replaceFirst(line, "%lineno%", std::to_string(entry.caller->line));
    replaceFirst(line, "%filename%", entry.caller->file);
  } else {
    // Without a caller, the brackets go too, but only where the template has exactly this text.
    replaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const auto& [key, value] : entry.fields) {
    auto text = FieldText(value);
    if (!text) continue;
    // The marker is put back behind each pair so the next field lands after it. Fields a=1 and b=2
    // give "a=1 %extends%", then "a=1 b=2 %extends%"; the last marker is removed after the loop.
    replaceFirst(line, "%extends%", key + "=" + *text + " %extends%");
  }
  replaceFirst(line, "%extends%", "");
  return line;
}

}  // namespace logger

// The log file's line format: one entry becomes one line from a template of
// %placeholders%. Formatting never fails.
#pragma once

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "logger/entry.h"

namespace logger {

inline constexpr std::string_view DefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

struct Formatter {
  // strftime(3) layout applied to the local time; empty: RFC 3339 with the
  // fraction's trailing zeros dropped.
  std::string TimestampFormat;
  // Line template; empty: DefaultLogFormat. Each placeholder is replaced at
  // its first occurrence only.
  std::string LogFormat;

  std::string Format(const logger::Entry& entry) const;
};

// Local time as RFC 3339 with up to nine fraction digits, trailing zeros (and
// the point, when nothing is left) dropped; "Z" for a zero offset.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

// Local time in the long form: "2006-01-02 15:04:05.999999999 -0700 MST",
// fraction trimmed as above.
std::string LongTime(std::chrono::system_clock::time_point t);

// Text of a field value: strings unchanged, time points in the long form,
// booleans as true/false, std::int64_t in decimal. Any other type: nullopt.
std::optional<std::string> FieldText(const std::any& value);

}  // namespace logger

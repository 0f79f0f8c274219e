// One log entry as the process logger hands it to a line formatter. Header
// only, so the formatter library can read entries without linking the logger.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace logger {

enum class Level : std::int32_t { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic" … "trace"; Warn is "warning"; a number outside 0 to 6 is "unknown".
constexpr std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// Where an entry was logged from: the source path as the build recorded it.
struct Caller {
  std::string file;
  std::uint32_t line = 0;
};

// Extra key/value data of an entry. Values print when they hold std::string
// (or const char*), std::chrono::system_clock::time_point, bool or
// std::int64_t; any other type is skipped.
using Fields = std::map<std::string, std::any>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::optional<Caller> caller;  // set only while caller reporting is on
  Fields fields;
};

}  // namespace logger

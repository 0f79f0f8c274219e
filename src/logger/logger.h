// The process logger: one per process, shared by every thread. A line is
// dropped before any formatting when its level is above the current one; the
// calling file and line are captured at the call site. One lock covers the
// formatting and the single write of each line, so lines never interleave and
// a Writer is never entered by two threads at once.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logger/entry.h"
#include "utils/result.h"

namespace logger {

// Where a logging call was written. Built from the compiler's builtins rather
// than std::source_location so that every compiler the project uses (the
// fuzzing clang included) records the same file and line.
struct SourceLocation {
  const char* file = "";
  std::uint_least32_t line = 0;

  static constexpr SourceLocation current(const char* f = __builtin_FILE(), int l = __builtin_LINE()) {
    return SourceLocation{f, static_cast<std::uint_least32_t>(l)};
  }
};

// A message text or format plus where it was written. Converting from a
// string literal at the call site is what records the caller.
struct Format {
  std::string_view text;
  SourceLocation where;

  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& s, SourceLocation w = SourceLocation::current())  // NOLINT
      : text(s), where(w) {}
};

// Receives each finished line in one call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual utils::Result<std::size_t> Write(std::string_view line) = 0;
};

// Writes to a descriptor it does not own (standard error by default). The
// console format asks it whether its descriptor is a terminal.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd);
  utils::Result<std::size_t> Write(std::string_view line) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Turns an entry into the bytes of one line; called under the logger's lock.
using LineFormat = std::function<std::string(const Entry&)>;

// Log configuration record, filled from the configuration file.
struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/velk-exporter/tarvik.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

bool Enabled(Level level);
void SetLevel(Level level);
Level GetLevel();

// Writes one entry whose message is already final.
void Emit(Level level, std::string message, const SourceLocation& where);

// fmt::vformat that cannot throw: a bad format or argument list yields the
// format text with the formatting error appended.
std::string FormatMessage(std::string_view format, fmt::format_args args);

inline void Log(Level level, Format msg) {
  if (Enabled(level)) Emit(level, std::string(msg.text), msg.where);
}

template <class... Args>
void Logf(Level level, Format f, const Args&... args) {
  if (!Enabled(level)) return;
  Emit(level, FormatMessage(f.text, fmt::make_format_args(args...)), f.where);
}

inline void Error(Format msg) { Log(Level::Error, msg); }
inline void Warn(Format msg) { Log(Level::Warn, msg); }
inline void Info(Format msg) { Log(Level::Info, msg); }
inline void Debug(Format msg) { Log(Level::Debug, msg); }
template <class... A>
void Errorf(Format f, const A&... a) {
  Logf(Level::Error, f, a...);
}
template <class... A>
void Warnf(Format f, const A&... a) {
  Logf(Level::Warn, f, a...);
}
template <class... A>
void Infof(Format f, const A&... a) {
  Logf(Level::Info, f, a...);
}
template <class... A>
void Debugf(Format f, const A&... a) {
  Logf(Level::Debug, f, a...);
}
// Printf logs at info, like the formatted info call.
template <class... A>
void Printf(Format f, const A&... a) {
  Logf(Level::Info, f, a...);
}

// Console stage: standard error, console format, level info.
void InitDefaultLog();

// File stage when writer is set (caller reporting on, file line format,
// writer as output); then the level from its text: "info", "warn" or "debug"
// in any case; anything else sets warn and logs two warnings.
void Init(std::shared_ptr<Writer> writer, std::string_view levelText);

// Writes text to standard output as it is, then logs it at info.
void LogOutputText(std::string_view text, SourceLocation where = SourceLocation::current());
template <class... A>
void LogOutput(Format f, const A&... a) {
  LogOutputText(FormatMessage(f.text, fmt::make_format_args(a...)));
}

// Reconfiguration, each change made under the logger's lock. Tests use these
// to capture lines and to go back to the start.
void SetOutput(std::shared_ptr<Writer> output);  // nullptr: standard error
void SetFormatter(LineFormat format);            // empty: the console format
void SetReportCaller(bool on);
// Standard error, console format, caller reporting off, level info.
void ResetToConsole();

}  // namespace logger

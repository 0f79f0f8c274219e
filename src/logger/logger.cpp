#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace logger {
namespace {

struct ProcessLogger {
  std::atomic<std::int32_t> level{static_cast<std::int32_t>(Level::Info)};
  std::mutex mu;
};

ProcessLogger& the() {
  static ProcessLogger instance;
  return instance;
}

bool bareValue(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void quoteInto(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view LevelName(Level level) {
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

bool Enabled(Level level) {
  return static_cast<std::int32_t>(level) <= the().level.load(std::memory_order_relaxed);
}
void SetLevel(Level level) { the().level.store(static_cast<std::int32_t>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(the().level.load(std::memory_order_relaxed)); }

void Emit(Level level, std::string message, const std::source_location& /*where*/) {
  std::string line = "level=";
  line += LevelName(level);
  if (!message.empty()) {
    line += " msg=";
    if (bareValue(message)) {
      line += message;
    } else {
      quoteInto(line, message);
    }
  }
  line.push_back('\n');
  std::lock_guard lock(the().mu);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void InitDefaultLog() { SetLevel(Level::Info); }

void Init(std::shared_ptr<Writer> /*writer*/, std::string_view /*levelText*/) {}

void LogOutputText(std::string_view text, std::source_location where) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (Enabled(Level::Info)) Emit(Level::Info, std::string(text), where);
}

}  // namespace logger

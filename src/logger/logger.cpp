/*
 * Holds the logger's shared state and takes an entry through it. The level is an atomic tested
 * before Emit is called; output, format and caller reporting sit behind a mutex that Emit and the
 * setters take. Emit fills in a missing output or format with the console defaults, so a line
 * logged before any set-up still comes out. Init and ResetToConsole chain the setters, so other
 * threads can log between two of their steps.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "logger/console_format.h"
#include "logger/formatter.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace logger {
namespace {

struct ProcessLogger {
  std::atomic<std::int32_t> level{static_cast<std::int32_t>(Level::Info)};
  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<Writer> output;
  LineFormat format;
  bool reportCaller = false;
};

// Never destroyed: threads still logging while the process exits must not
// find it gone.
ProcessLogger& the() {
  // A union does not destroy its members, so the logger inside stays usable after static
  // destructors have run.
  union Holder {
    ProcessLogger logger;
    Holder() : logger() {}
    ~Holder() {}
  };
  static Holder holder;
  return holder.logger;
}

std::shared_ptr<Writer> stderrWriter() { return std::make_shared<FdWriter>(STDERR_FILENO); }

// Runs under the lock (from inside a formatting call), so it may read the
// output; only a descriptor that answers a terminal query counts.
bool outputIsTerminal() {
  // Must not take mu: Emit already holds it and std::mutex is not recursive. A missing output or
  // another kind of writer gives a null cast and counts as no terminal.
  const auto* fw = dynamic_cast<const FdWriter*>(the().output.get());
  return fw != nullptr && ::isatty(fw->Fd()) == 1;
}

LineFormat consoleFormat() {
  return
      [console = std::make_shared<ConsoleFormatter>(outputIsTerminal)](const Entry& e) { return console->Format(e); };
}

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd) {
  if (fd == STDOUT_FILENO) {
    name_ = "/dev/stdout";
  } else if (fd == STDERR_FILENO) {
    name_ = "/dev/stderr";
  } else {
    name_ = fmt::format("fd {}", fd);
  }
}

utils::Result<std::size_t> FdWriter::Write(std::string_view line) {
  if (const int err = utils::WriteAll(fd_, line); err != 0) return utils::SysError("write", name_, err);
  return line.size();
}

bool Enabled(Level level) { return static_cast<std::int32_t>(level) <= the().level.load(std::memory_order_relaxed); }
void SetLevel(Level level) { the().level.store(static_cast<std::int32_t>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(the().level.load(std::memory_order_relaxed)); }

std::string FormatMessage(std::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(fmt::string_view(format.data(), format.size()), args);
  } catch (const fmt::format_error& e) {
    return fmt::format("{} (log format error: {})", format, e.what());
  }
}

// Does not test the level itself. The time is taken before the lock, so lines of two threads may
// land slightly out of time order.
void Emit(Level level, std::string message, const SourceLocation& where) {
  ProcessLogger& l = the();
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  std::optional<utils::Error> failed;
  {
    std::lock_guard lock(l.mu);
    if (!l.output) l.output = stderrWriter();
    if (!l.format) l.format = consoleFormat();
    if (l.reportCaller) entry.caller = Caller{where.file, where.line};
    const std::string line = l.format(entry);
    auto written = l.output->Write(line);
    // Kept for after the block, so the report is written with the lock released. It bypasses Emit,
    // which would meet the same failing writer again.
    if (!written) failed = written.error();
  }
  // Nowhere is left to report it when standard error fails too.
  if (failed) (void)utils::WriteAll(STDERR_FILENO, "Failed to write to log, " + failed->Text() + "\n");
}

void SetOutput(std::shared_ptr<Writer> output) {
  if (!output) output = stderrWriter();
  std::lock_guard lock(the().mu);
  // Dropping the last reference destroys the old writer under the lock, so a writer's destructor
  // must not log.
  the().output = std::move(output);
}

void SetFormatter(LineFormat format) {
  if (!format) format = consoleFormat();
  std::lock_guard lock(the().mu);
  the().format = std::move(format);
}

void SetReportCaller(bool on) {
  std::lock_guard lock(the().mu);
  the().reportCaller = on;
}

void InitDefaultLog() {
  Init(nullptr, "info");
  SetFormatter(consoleFormat());
}

void Init(std::shared_ptr<Writer> writer, std::string_view levelText) {
  if (writer) {
    SetReportCaller(true);
    // Installed before the output, so the new writer's first line already has the file format.
    SetFormatter([f = logger::Formatter{}](const Entry& e) { return f.Format(e); });
    SetOutput(std::move(writer));
  }
  const std::string text = utils::ToLowerAscii(levelText);
  if (text == "info") {
    SetLevel(Level::Info);
  } else if (text == "warn") {
    SetLevel(Level::Warn);
  } else if (text == "debug") {
    SetLevel(Level::Debug);
  } else {
    // "error" lands here too. The level is set before the warnings so that both pass the Enabled
    // test.
    SetLevel(Level::Warn);
    Warnf("unknown log level: {}, use default level: warn", text);
    Warn("support level is [debug,info,warn]");
  }
}

void ResetToConsole() {
  SetOutput(nullptr);
  SetReportCaller(false);
  InitDefaultLog();
}

void LogOutputText(std::string_view text, SourceLocation where) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (Enabled(Level::Info)) Emit(Level::Info, std::string(text), where);
}

}  // namespace logger

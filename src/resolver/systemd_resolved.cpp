#include "resolver/systemd_resolved.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "logger/logger.h"
#include "resolver/command.h"
#include "resolver/stats_lines.h"
#include "utils/duration.h"
#include "utils/fd.h"

namespace resolver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGetFailed = "Failed to get systemd-resolved stats: {}";

// The tool prints about a dozen statistics. One that prints names without
// end (each a new one, up to a line's 64 KiB) would otherwise grow the map
// until the deadline, by gigabytes: past this many names a new one is not
// kept, while a name already kept still takes its latest value.
constexpr std::size_t kMaxStatistics = 1024;

// How reading the tool's output ended.
enum class Read {
  ToTheEnd,
  Stopped,   // an overlong line: the tool may still be writing
  Failed,    // a read error: the pipe is unusable
  TimedOut,  // the scrape's deadline came first
};

// Reads the tool's output into stats, waiting no longer than deadline.
Read readStats(int fd, Stats& stats, Clock::time_point deadline) {
  LineReader reader;
  auto onLine = [&](std::string_view line) {
    auto parsed = ParseStatLine(line);
    if (!parsed) return;
    if (!*parsed) {
      logger::Errorf("Failed to parse systemd-resolved stats: {}", parsed->error().Text());
      return;
    }
    const std::string key((*parsed)->key);
    if (auto it = stats.find(key); it != stats.end()) {
      it->second = (*parsed)->value;
    } else if (stats.size() < kMaxStatistics) {
      stats.emplace(key, (*parsed)->value);
    }
  };
  char buf[16384];
  auto end = utils::ReadBlocksUntil(
      fd, buf, [&](std::string_view block) { return reader.Feed(block, onLine); }, deadline);
  if (!end) return end.error().kind == utils::ErrorKind::DeadlineExceeded ? Read::TimedOut : Read::Failed;
  if (*end == utils::ReadEnd::Stopped) return Read::Stopped;
  reader.Finish(onLine);
  return Read::ToTheEnd;
}

// Reads and discards the rest of the output so a tool still writing can finish
// and be waited for. False when the deadline came first.
bool drain(int fd, Clock::time_point deadline) {
  char buf[16384];
  auto end = utils::ReadBlocksUntil(
      fd, buf, [](std::string_view) { return true; }, deadline);
  return end || end.error().kind != utils::ErrorKind::DeadlineExceeded;
}

}  // namespace

Stats ToolStatsSource::Get(Scrape& scrape) const {
  Stats stats;
  // A scrape that waited out its deadline in the queue, or spent it on an
  // earlier family, starts nothing more.
  if (Clock::now() >= scrape.deadline) {
    logger::Errorf(kGetFailed, fmt::format("timed out: the scrape's deadline passed before {} could start", kTool));
    return stats;
  }
  auto child = Child::Start({kTool, "--statistics"}, reaper_);
  if (!child) {
    logger::Errorf(kGetFailed, child.error().Text());
    return stats;
  }
  const auto started = Clock::now();
  // Whatever it printed so far is dropped with it: a family shows a whole
  // reading or none.
  auto timedOut = [&] {
    child->Kill();
    const auto ran = std::chrono::round<std::chrono::milliseconds>(Clock::now() - started);
    logger::Errorf(kGetFailed, fmt::format("timed out: {} was still running at the scrape's deadline, killed after {}",
                                           kTool, utils::FormatDuration(ran)));
    return Stats{};
  };
  switch (readStats(child->Stdout(), stats, scrape.deadline)) {
    case Read::TimedOut: return timedOut();
    case Read::Stopped:
      // An overlong line ends the reading, not the tool: draining lets it
      // finish normally, so its exit status still tells whether it succeeded.
      if (!drain(child->Stdout(), scrape.deadline)) return timedOut();
      break;
    case Read::Failed:
      // The pipe is unusable; closing it makes a writing tool fail instead
      // of blocking on a full pipe.
    case Read::ToTheEnd: break;
  }
  child->CloseStdout();
  if (auto waited = child->Wait(scrape.deadline); !waited) {
    if (waited.error().kind == utils::ErrorKind::DeadlineExceeded) return timedOut();
    logger::Errorf(kGetFailed, waited.error().Text());
  }
  return stats;
}

Stats GetSystemdResolvedStats() { return ToolStatsSource().Get(); }

}  // namespace resolver

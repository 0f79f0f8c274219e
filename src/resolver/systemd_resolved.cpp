#include "resolver/systemd_resolved.h"

#include <unistd.h>

#include <cerrno>

#include "logger/logger.h"
#include "resolver/command.h"
#include "resolver/stats_lines.h"
#include "utils/fd.h"

namespace resolver {
namespace {

constexpr const char* kTool = "systemd-resolve";

// Reads the tool's output into stats. Returns true when the output was read to
// its end, false when reading stopped early (overlong line or read error).
bool readStats(int fd, Stats& stats, bool& readError) {
  LineReader reader;
  auto onLine = [&](std::string_view line) {
    auto parsed = ParseStatLine(line);
    if (!parsed) return;
    if (!*parsed) {
      logger::Errorf("Failed to parse systemd-resolved stats: {}", parsed->error().Text());
      return;
    }
    stats.insert_or_assign(std::string((*parsed)->key), (*parsed)->value);
  };
  char buf[16384];
  auto end = utils::ReadBlocks(fd, buf, [&](std::string_view block) { return reader.Feed(block, onLine); });
  if (!end) {
    readError = true;
    return false;
  }
  if (*end == utils::ReadEnd::kStopped) return false;
  reader.Finish(onLine);
  return true;
}

// Reads and discards the rest of the output so a tool still writing can finish
// and be waited for.
void drain(int fd) {
  char buf[16384];
  (void)utils::ReadBlocks(fd, buf, [](std::string_view) { return true; });
}

}  // namespace

Stats ToolStatsSource::Get(Scrape& /*scrape*/) const {
  Stats stats;
  auto child = Child::Start({kTool, "--statistics"});
  if (!child) {
    logger::Errorf("Failed to get systemd-resolved stats: {}", child.error().Text());
    return stats;
  }
  bool readError = false;
  if (!readStats(child->Stdout(), stats, readError)) {
    // An overlong line ends the reading, not the tool: draining lets it finish
    // normally, so its exit status still tells whether it succeeded. After a
    // read error the pipe is unusable; closing it makes a writing tool fail
    // instead of blocking on a full pipe.
    if (!readError) drain(child->Stdout());
  }
  child->CloseStdout();
  if (auto waited = child->Wait(); !waited) {
    logger::Errorf("Failed to get systemd-resolved stats: {}", waited.error().Text());
  }
  return stats;
}

Stats GetSystemdResolvedStats() { return ToolStatsSource().Get(); }

}  // namespace resolver

// Scrape latency against a real systemd-resolved on a private bus: the D-Bus
// source beside the statistics tool, in one run, plus the resident memory the
// D-Bus library costs. A scrape is three statistics reads (one per resolver
// family) sharing one Scrape, so that is what is timed: the D-Bus source
// takes one reading of the resolver (its statistics, settings and links) per
// scrape, the tool runs three times.
//
// Needs root: it brings the resolver up with real-resolved.sh (path from
// TARVIK_REAL_RESOLVED, else ../shared/tools/ beside the source tree) and
// takes it down again at the end.
//   bench_dbus [scrapes]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "resolver/dbus_source.h"
#include "resolver/systemd_resolved.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double meanUs, medianUs, p99Us;
};

Figures measure(int runs, const std::function<void()>& once) {
  for (int i = 0; i < 5; ++i) once();
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double sum = 0;
  for (double u : us) sum += u;
  std::sort(us.begin(), us.end());
  return {sum / runs, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void row(const char* what, const Figures& f) {
  std::printf("  %-46s mean %9.1f us  median %9.1f us  p99 %9.1f us\n", what, f.meanUs, f.medianUs, f.p99Us);
}

// Resident kB of this process (VmRSS) and of the mappings of one library file.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

long libraryRssKb(const std::string& name) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inLib = false;
  long kb = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      inLib = line.find(name) != std::string::npos;
    } else if (inLib && line.rfind("Rss:", 0) == 0) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 300;
  if (::geteuid() != 0) {
    std::printf("skipped: running a real systemd-resolved needs root\n");
    return 0;
  }
  const char* override = std::getenv("TARVIK_REAL_RESOLVED");
  const std::string script = override ? override : TARVIK_SOURCE_DIR "/../shared/tools/real-resolved.sh";
  const std::string work = "/tmp/tarvik-bench-dbus-" + std::to_string(::getpid());
  const std::string env = "RR_WORK='" + work + "' RR_BUS_SOCKET='" + work + "-bus/socket' ";
  const std::string address = "unix:path=" + work + "-bus/socket";

  // Before anything touches the bus: the library is mapped but barely used.
  const long rssStart = statusKb("VmRSS:");
  const long libStart = libraryRssKb("libsystemd.so");

  std::printf("bringing up a real resolver (%s)...\n", script.c_str());
  if (sh(env + "bash '" + script + "' up >/dev/null 2>" + work + ".up.log") != 0) {
    std::printf("the real resolver did not come up; see %s.up.log\n", work.c_str());
    sh(env + "bash '" + script + "' down >/dev/null 2>&1");
    return 1;
  }
  sh(env + "bash '" + script + "' query a.test b.test c.test a.test >/dev/null 2>&1");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("PATH", (work + "/bin:/usr/bin:/bin").c_str(), 1);
  // Failures would show as missing statistics below; keep the console quiet.
  logger::SetLevel(logger::Level::Warn);

  resolver::DbusStatsSource dbus;
  resolver::ToolStatsSource tool;
  std::size_t dbusFound = dbus.Get().size();
  const long rssAfterFirst = statusKb("VmRSS:");
  const long libAfterFirst = libraryRssKb("libsystemd.so");
  std::size_t toolFound = tool.Get().size();

  std::printf(
      "\nscrape latency (3 statistics reads, one scrape), %d scrapes each; statistics per read: dbus %zu, tool %zu\n",
      scrapes, dbusFound, toolFound);
  auto scrapeOf = [](const resolver::StatsSource& s) {
    return [&s] {
      resolver::Scrape scrape;
      for (int i = 0; i < 3; ++i) (void)s.Get(scrape);
    };
  };
  const Figures d = measure(scrapes, scrapeOf(dbus));
  const Figures t = measure(std::max(scrapes / 10, 20), scrapeOf(tool));
  row("dbus, one reused connection", d);
  row("tool (systemd-resolve --statistics)", t);
  std::printf("  tool / dbus: mean %.1fx, median %.1fx\n", t.meanUs / d.meanUs, t.medianUs / d.medianUs);
  const Figures fresh = measure(scrapes, [] {
    resolver::DbusStatsSource source;
    resolver::Scrape scrape;
    for (int i = 0; i < 3; ++i) (void)source.Get(scrape);
  });
  row("dbus, a new connection per scrape", fresh);

  const long rssAfterMany = statusKb("VmRSS:");
  std::printf("\nresident memory (kB)\n");
  std::printf("  libsystemd mappings before any bus use:  %6ld\n", libStart);
  std::printf("  libsystemd mappings after the first read: %6ld\n", libAfterFirst);
  std::printf("  process VmRSS: start %ld, after first dbus read %ld (+%ld), after all scrapes %ld\n", rssStart,
              rssAfterFirst, rssAfterFirst - rssStart, rssAfterMany);

  sh(env + "bash '" + script + "' down >/dev/null 2>&1");
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(work + "-bus", ec);
  fs::remove(work + ".up.log", ec);
  return 0;
}

// Prints what one statistics read costs with a fake tool, beside a bare
// posix_spawn + waitpid of the same program, what reading costs per line of a
// long output, and shows that spawning stays flat when the process holds a lot
// of resident memory (fork would not).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "resolver/systemd_resolved.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double meanUs;
  double medianUs;
};

// Runs the callback 20 times untimed and then `runs` times timed, so a callback that counts its
// calls sees runs + 20. At least one run is needed for the median. With an even number it is the
// upper middle sample: times of 10, 12, 14 and 100 give a mean of 34 and a median of 14.
Figures measure(int runs, const std::function<void()>& once) {
  for (int i = 0; i < 20; ++i) once();  // warm up caches and the page cache
  std::vector<double> us;
  us.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double sum = 0;
  for (double u : us) sum += u;
  std::sort(us.begin(), us.end());
  return {sum / runs, us[us.size() / 2]};
}

// The baseline for the reader: the child's output goes straight to /dev/null, so nothing is piped
// or parsed. The path is used as given, without a PATH search.
void spawnAndWait(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The argument vector takes pointers to non-const char, hence writable arrays and not string
  // literals.
  char arg0[] = "systemd-resolve";
  char arg1[] = "--statistics";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status;
  // Tries again when a signal interrupts the wait; reaping every child keeps zombies from piling
  // up over thousands of runs.
  while (waitpid(pid, &status, 0) < 0) {
  }
}

// Does the same work as spawnAndWait, but fork copies the parent's page tables, so its cost grows
// with the memory this process holds.
void forkAndWait(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(path.c_str(), "systemd-resolve", "--statistics", static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit leaves out the exit handlers and the stdio flush,
    // which would otherwise print the parent's buffered text a second time.
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

void row(const char* what, const Figures& f) {
  std::printf("  %-44s mean %8.1f us   median %8.1f us\n", what, f.meanUs, f.medianUs);
}

// The reader is not told which tool to run: main must point PATH at the directory of `tool` before
// the call, or the two rows would not compare the same program.
void compare(const std::string& label, const std::string& tool, int runs) {
  std::printf("%s\n", label.c_str());
  std::size_t found = 0;
  // Adds up over the warm-up calls too, hence the division by runs + 20 below: nine statistics per
  // read over 2000 runs make 18180, and 18180 / 2020 is 9.
  Figures reader = measure(runs, [&] { found += resolver::GetSystemdResolvedStats().size(); });
  Figures spawn = measure(runs, [&] { spawnAndWait(tool); });
  row("GetSystemdResolvedStats", reader);
  row("posix_spawn + waitpid", spawn);
  std::printf("  ratio reader / bare spawn: mean %.2f, median %.2f   (statistics per read: %zu)\n",
              reader.meanUs / spawn.meanUs, reader.medianUs / spawn.medianUs, found / (runs + 20));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and so ends in the usage message.
  int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  // The script row takes a quarter of the runs, and a median needs one.
  if (runs < 4) {
    std::fprintf(stderr, "usage: %s [runs, at least 4]\n", argv[0]);
    return 2;
  }

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/tarvik-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  // Both fakes carry the name systemd-resolve in directories of their own, so changing PATH is all
  // it takes to switch tools.
  fs::create_directory(dir / "static");
  fs::create_directory(dir / "script");
  fs::copy_file(FAKE_TOOL, dir / "static" / "systemd-resolve");
  {
    std::FILE* f = std::fopen((dir / "report").c_str(), "w");
    std::fputs(
        "Current Transactions: 0\nTotal Transactions: 187412\nCurrent Cache Size: 61\nCache Hits: 1500000\n"
        "Cache Misses: 82311\nSecure: 14\nInsecure: 1203\nBogus: 0\nIndeterminate: 3\n",
        f);
    std::fclose(f);
    // The exec turns the shell into cat, leaving one process to wait for. cat needs its full path,
    // since PATH will hold only the tool's directory. The report is read at each run, so rewriting
    // that file later changes what the script prints.
    std::string script = "#!/bin/sh\nexec /bin/cat '" + (dir / "report").string() + "'\n";
    f = std::fopen((dir / "script" / "systemd-resolve").c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // fopen creates the file without execute permission, and the script could not be started
    // without it.
    fs::permissions(dir / "script" / "systemd-resolve", fs::perms::owner_all);
  }
  const std::string staticTool = (dir / "static" / "systemd-resolve").string();
  const std::string scriptTool = (dir / "script" / "systemd-resolve").string();

  std::printf("runs per figure: %d\n\n", runs);
  // Replaces PATH and does not extend it, so a search cannot find an installed systemd-resolve.
  setenv("PATH", (dir / "static").c_str(), 1);
  compare("static C fake tool:", staticTool, runs);
  setenv("PATH", (dir / "script").c_str(), 1);
  compare("shell-script fake tool (/bin/sh + cat):", scriptTool, runs / 4);

  // Per line: the script tool printing the report over and over, 64 MiB in
  // all, read whole (its deadline far off); the one spawn is lost in it.
  {
    const std::string report =
        "Current Transactions: 0\nTotal Transactions: 187412\nCurrent Cache Size: 61\nCache Hits: 1500000\n"
        "Cache Misses: 82311\nSecure: 14\nInsecure: 1203\nBogus: 0\nIndeterminate: 3\n";
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    std::string big;
    big.reserve(kBytes + report.size());
    std::size_t lines = 0;
    // Appends whole reports only, which keeps the line count exact. A report is 166 bytes, so
    // 404271 of them pass 64 MiB, making 3638439 lines; the overshoot is less than one report,
    // which the reserve allows for.
    while (big.size() < kBytes) {
      big += report;
      lines += 9;
    }
    std::FILE* f = std::fopen((dir / "report").c_str(), "w");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    setenv("PATH", (dir / "script").c_str(), 1);
    const int lineRuns = std::max(runs / 200, 5);
    std::vector<double> perLine;
    for (int i = 0; i < lineRuns; ++i) {
      auto t0 = Clock::now();
      resolver::Scrape scrape;
      scrape.deadline = Clock::now() + std::chrono::minutes(10);
      const auto got = resolver::ToolStatsSource().Get(scrape);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      // The same nine names repeat throughout, so however long the output, nine statistics must
      // come back; any other number makes the timing worthless.
      if (got.size() != 9) std::abort();
      perLine.push_back(ns / static_cast<double>(lines));
    }
    std::sort(perLine.begin(), perLine.end());
    std::printf("\nreading 64 MiB of statistic lines (%zu lines, %d runs):\n", lines, lineRuns);
    // Bytes per nanosecond times 1000 is MB/s: at 100 ns a line of about 18.4 bytes, that is 184
    // MB/s.
    std::printf("  per line: min %.1f ns   median %.1f ns   (%.0f MB/s at the median)\n", perLine.front(),
                perLine[perLine.size() / 2],
                static_cast<double>(big.size()) / (perLine[perLine.size() / 2] * lines) * 1e3);
  }

  setenv("PATH", (dir / "static").c_str(), 1);
  const int spawnRuns = std::max(runs / 4, 50);
  std::printf("\nspawn cost against resident memory (static tool):\n");
  std::printf("  %-10s %-22s %-22s %-22s\n", "resident", "reader mean us", "posix_spawn mean us", "fork+exec mean us");
  // Holds the blocks until main ends, so the memory stays resident while the spawns are timed.
  std::vector<std::vector<char>> ballast;
  std::size_t heldMiB = 0;
  // The targets must rise, as memory is only ever added: none at first, then 4 blocks of 64 MiB,
  // then 12 more to reach 1024.
  for (std::size_t targetMiB : {std::size_t{0}, std::size_t{256}, std::size_t{1024}}) {
    while (heldMiB < targetMiB) {
      ballast.emplace_back(std::size_t{64} << 20);
      std::memset(ballast.back().data(), 1, ballast.back().size());  // touch every page
      heldMiB += 64;
    }
    Figures reader = measure(spawnRuns, [] { (void)resolver::GetSystemdResolvedStats(); });
    Figures spawn = measure(spawnRuns, [&] { spawnAndWait(staticTool); });
    Figures forked = measure(spawnRuns, [&] { forkAndWait(staticTool); });
    std::printf("  %-10s %-22.1f %-22.1f %-22.1f\n", (std::to_string(heldMiB) + " MiB").c_str(), reader.meanUs,
                spawn.meanUs, forked.meanUs);
  }

  fs::remove_all(dir);
  return 0;
}

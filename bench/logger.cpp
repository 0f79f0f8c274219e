// Lines per second through the process logger into the rotating log file,
// with rotation off and on, from one and from several threads; plus the cost
// of an entry dropped by the level. Prints figures, asserts nothing.
#include "logger/logger.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "logger/file_rotator.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void fileRun(const std::string& dir, const char* name, std::int64_t maxSize, int threads, int totalLines) {
  // Clears the previous run's log and copies, which would otherwise be counted below.
  std::filesystem::remove_all(dir);
  const std::string path = dir + "/tarvik.log";
  logger::Init(logger::NewFileRotator(path, maxSize, std::chrono::hours(1)), "debug");
  // Integer division: 400,000 lines over 4 threads is 100,000 each. A remainder would be dropped,
  // so the rates below use perThread * threads rather than totalLines.
  const int perThread = totalLines / threads;
  // The extra count is for this thread, so no worker logs before all are created and the main
  // thread has arrived too.
  std::latch start(threads + 1);
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int n = 0; n < perThread; ++n) logger::Infof("request served status={} n={}", 200 + t, n);
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  // Destroying the jthreads joins them, so the measured time runs until the last thread has logged
  // its last line.
  pool.clear();
  const double secs = secondsSince(began);
  logger::ResetToConsole();

  int copies = 0;
  for (int i = 1; i <= 4; ++i) copies += std::filesystem::exists(path + "." + std::to_string(i)) ? 1 : 0;
  const double lines = static_cast<double>(perThread) * threads;
  // The time per line is wall time over all lines: 400,000 lines in 0.8 s are 2.00 us/line,
  // whatever the thread count.
  std::printf("%-28s threads=%d lines=%.0f  %10.0f lines/s  %7.2f us/line  copies=%d\n", name, threads, lines,
              lines / secs, secs * 1e6 / lines, copies);
}

void droppedRun() {
  logger::ResetToConsole();  // level info: debug entries are dropped
  constexpr int kCalls = 10'000'000;
  const auto began = Clock::now();
  for (int n = 0; n < kCalls; ++n) logger::Debugf("never formatted {} {}", n, "text");
  const double secs = secondsSince(began);
  std::printf("%-28s threads=1 calls=%d  %10.2f ns/call\n", "dropped by level", kCalls, secs * 1e9 / kCalls);
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-bench-logger-XXXXXX").string();
  // mkdtemp writes the unique name into the string itself, hence the mutable data().
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // A subdirectory, so fileRun can delete it between runs while the unique parent stays.
  const std::string dir = tmpl + "/logs";
  constexpr int kLines = 400'000;
  for (int threads : {1, 4}) {
    fileRun(dir, "file, rotation off", INT64_MAX, threads, kLines);
    fileRun(dir, "file, rotation at 1 MB", 1'000'000, threads, kLines);
  }
  droppedRun();
  std::filesystem::remove_all(tmpl);
  return 0;
}

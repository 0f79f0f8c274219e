// Running an external program with its standard output on a pipe, without a
// shell, and reaping it on every path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fd.h"
#include "utils/result.h"

namespace resolver {

// The file that running name would execute: the first directory of PATH
// holding an executable regular file of that name. A hit reached through a
// relative entry of PATH (an empty entry means the current directory) is
// refused rather than run.
utils::Result<std::string> LookPath(std::string_view name);

// Takes over children that did not end soon after SIGKILL and reaps them
// later without waiting, so that nobody waits for them: a process in
// uninterruptible sleep ends only when its system call returns, and a traced
// one is reaped only once its tracer has seen it end. Owned by whoever starts
// children (the statistics source) and handed to each; safe to use from
// several threads. A child still not ended when the reaper goes is left
// unreaped until this process ends.
class Reaper {
 public:
  static constexpr std::chrono::milliseconds kKillWait{1000};
  // killWait: how long Child::Kill waits for the killed child before
  // handing it over.
  explicit Reaper(std::chrono::milliseconds killWait = kKillWait);
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  std::chrono::milliseconds KillWait() const { return killWait_; }
  // Takes over pid, a killed child not yet reaped, and logs a warning.
  void Adopt(pid_t pid);
  // Reaps, without waiting, the children taken over that have ended;
  // returns how many are left. Child::Start calls it on every run.
  std::size_t Collect();

 private:
  const std::chrono::milliseconds killWait_;
  std::atomic<std::size_t> pending_{0};  // pids_.size(), read without the lock
  std::mutex mu_;
  std::vector<pid_t> pids_;
};

// A started child. Standard input and standard error are the null device,
// standard output is a pipe whose read end this object owns. Environment and
// working directory are the caller's; signal dispositions and mask are reset to
// defaults so the child behaves the same whatever this process ignores or blocks.
// It leads a process group of its own, which holds whatever it starts.
class Child {
 public:
  // argv[0] is the program name as looked up on PATH. reaper must outlive
  // the child.
  static utils::Result<Child> Start(const std::vector<std::string>& argv, Reaper& reaper);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not yet waited for is killed as Kill does.
  ~Child();

  int Stdout() const { return stdout_.Get(); }
  // The child then gets EPIPE or SIGPIPE on its next write instead of blocking.
  void CloseStdout() { stdout_.Reset(); }

  pid_t Pid() const { return pid_; }

  // Waits for the child to end (retrying on EINTR). Fails with "exit status N"
  // for a non-zero exit, "signal: <name>" for a signal, or the wait's own error.
  utils::Status Wait();
  // Wait, giving up at deadline: the child is then still running and not
  // reaped, and the error's kind is DeadlineExceeded.
  utils::Status Wait(std::chrono::steady_clock::time_point deadline);
  // Ends the child's process group (the child and what it started that
  // stayed in it) with SIGKILL and reaps the child, whatever it was doing.
  // A child not reaped within the reaper's KillWait is handed to the reaper;
  // either way this object no longer has a child.
  void Kill();

 private:
  Child(pid_t pid, utils::Fd out, Reaper& reaper) : pid_(pid), stdout_(std::move(out)), reaper_(&reaper) {}
  // Turns a status from waitpid into the result Wait reports.
  static utils::Status exitResult(int status);
  pid_t pid_ = -1;
  utils::Fd stdout_;
  Reaper* reaper_;
};

}  // namespace resolver

// Running an external program with its standard output on a pipe, without a
// shell, and reaping it on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// A started child. Standard input and standard error are the null device,
// standard output is a pipe whose read end this object owns. Environment and
// working directory are the caller's; signal dispositions and mask are reset to
// defaults so the child behaves the same whatever this process ignores or blocks.
// It leads a process group of its own, which holds whatever it starts.
class Child {
 public:
  // argv[0] is the program name as looked up on PATH.
  static utils::Result<Child> Start(const std::vector<std::string>& argv);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not yet waited for gets its pipe closed and is then reaped.
  ~Child();

  int Stdout() const { return stdout_.Get(); }
  // The child then gets EPIPE or SIGPIPE on its next write instead of blocking.
  void CloseStdout() { stdout_.Reset(); }

  pid_t Pid() const { return pid_; }

  // Waits for the child to end (retrying on EINTR). Fails with "exit status N"
  // for a non-zero exit, "signal: <name>" for a signal, or the wait's own error.
  utils::Status Wait();
  // Wait, giving up at deadline: the child is then still running and not
  // reaped, and the error's kind is kDeadlineExceeded.
  utils::Status Wait(std::chrono::steady_clock::time_point deadline);
  // Ends the child's process group (the child and what it started that
  // stayed in it) with SIGKILL and reaps the child, whatever it was doing.
  void Kill();

 private:
  Child(pid_t pid, utils::Fd out) : pid_(pid), stdout_(std::move(out)) {}
  // Turns a status from waitpid into the result Wait reports.
  static utils::Status exitResult(int status);
  pid_t pid_ = -1;
  utils::Fd stdout_;
};

}  // namespace resolver

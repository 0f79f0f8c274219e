#include "resolver/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "utils/duration.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace resolver {
namespace {

bool executableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

utils::Result<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  // An unset or empty PATH has no entries; otherwise "a::b:" is a, "", b, "".
  std::size_t pos = 0;
  while (!path.empty() && pos <= path.size()) {
    std::size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (!executableFile(candidate)) continue;
    if (dir.empty() || dir.front() != '/') {
      return utils::Error("exec: " + utils::Quote(name, utils::QuoteEscapes::None) + ": refusing to run " +
                          utils::Quote(candidate, utils::QuoteEscapes::None) +
                          ", found through a relative entry of $PATH");
    }
    return candidate;
  }
  return utils::Error("exec: " + utils::Quote(name, utils::QuoteEscapes::None) + ": executable file not found in $PATH",
                      ENOENT);
}

namespace {

// Everything the child needs, made before vfork: the child may not allocate.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int writeFd;   // the pipe's write end, to become standard output
  int reportFd;  // -1, or where a child with memory of its own reports
};

// Written by the child only when it fails; the parent reads it once vfork
// has returned. volatile: the compiler cannot see the child's store.
struct ExecReport {
  volatile int err = 0;
};

// The kernel's struct sigaction, which the C library's is not.
struct KernelSigaction {
  sighandler_t handler = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};
constexpr std::size_t kKernelSigsetSize = sizeof(std::uint64_t);

// ThreadSanitizer's vfork is a fork (its runtime's state cannot be shared
// with a child), so there the child's report cannot arrive through memory
// and comes through a close-on-exec pipe, whose end also tells the parent
// that the exec has happened.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildSharesMemory = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kChildSharesMemory = false;
#else
constexpr bool kChildSharesMemory = true;
#endif
#else
constexpr bool kChildSharesMemory = true;
#endif

// Closes descriptors first..last, with a loop where close_range is missing
// (before Linux 5.9).
void closeRange(unsigned first, unsigned last) noexcept {
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  struct rlimit lim {};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) != 0) lim.rlim_cur = 1024 * 1024;
  for (unsigned fd = first; fd <= last && fd < lim.rlim_cur; ++fd) ::syscall(SYS_close, fd);
}

// How the child leaves when a step before the program fails: the parent
// reports the errno as the spawn's failure.
[[noreturn]] void failChild(ExecReport& report, int reportFd) noexcept {
  const int err = errno;
  report.err = err;
  if (reportFd >= 0) ::syscall(SYS_write, reportFd, &err, sizeof err);
  for (;;) ::syscall(SYS_exit_group, 127);
}

// The child between vfork and exec. It runs in this process's memory, on
// the stack of the thread that started it, which waits meanwhile: so it
// makes only raw system calls (no allocation, no lock, no library state:
// the sanitizers' wrappers of sigaction, close or _exit keep bookkeeping in
// this memory), never returns (that would unwind the parent's frame), and
// leaves through exit_group. Every signal arrives blocked; the
// handlers are reset before the mask is emptied, so no handler of this
// process can run here. errno is the parent thread's own: the parent reads
// the failure from report instead.
[[noreturn]] [[gnu::noinline]] void runChild(const ExecPlan& plan, ExecReport& report) noexcept {
  int reportFd = plan.reportFd;
  auto fail = [&] { failChild(report, reportFd); };
  // Every signal goes to its default, the C library's own two (32 and 33)
  // as well: they are reserved to this process's C library, and the program
  // brings a runtime of its own, to which they may be ordinary signals. The
  // C library's posix_spawn cannot be told to reset those two (glibc 2.36's
  // ignores them in every program it starts, 2.41's where the caller
  // ignores them), so this leaves no signal ignored in the program that
  // posix_spawn would not leave ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction act;
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &act, kKernelSigsetSize) != 0 || act.handler == SIG_DFL) continue;
    act = KernelSigaction{};
    if (::syscall(SYS_rt_sigaction, sig, &act, nullptr, kKernelSigsetSize) != 0) fail();
  }
  // Out of the way of 0, 1 and 2, which are about to be replaced.
  if (reportFd >= 0 && reportFd <= STDERR_FILENO)
    reportFd = static_cast<int>(::syscall(SYS_fcntl, reportFd, F_DUPFD_CLOEXEC, 3));
  // Standard output first: the write end may be 0 or 2, where the null
  // device goes next. dup3 onto the same number fails, and would keep
  // close-on-exec anyway.
  if (plan.writeFd == STDOUT_FILENO) {
    if (::syscall(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0) != 0) fail();
  } else if (::syscall(SYS_dup3, plan.writeFd, STDOUT_FILENO, 0) < 0) {
    fail();
  }
  // A copy the open leaves above 2 goes with the descriptors closed next.
  for (const auto& [target, flags] : {std::pair{STDIN_FILENO, O_RDONLY}, std::pair{STDERR_FILENO, O_WRONLY}}) {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags);
    if (fd < 0 || (fd != target && ::syscall(SYS_dup3, fd, target, 0) < 0)) fail();
  }
  // Only 0, 1 and 2 reach the program. Not every descriptor of the process
  // is close-on-exec (the network library opens and accepts sockets
  // without it): a tool that outlives the process would otherwise hold the
  // listening port and the clients' connections open.
  if (reportFd < 0) {
    closeRange(STDERR_FILENO + 1, ~0U);
  } else {
    if (reportFd > STDERR_FILENO + 1) closeRange(STDERR_FILENO + 1, reportFd - 1);
    closeRange(reportFd + 1, ~0U);
  }
  // A group of its own, so that a kill at the deadline reaches whatever it
  // starts (a wrapper script's children would hold the pipe open).
  if (::syscall(SYS_setpgid, 0, 0) != 0) fail();
  const std::uint64_t none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize) != 0) fail();
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  failChild(report, reportFd);
}

// vfork in a frame of its own, which holds nothing the child could
// overwrite; the child leaves through runChild. The analyzer's rules allow
// only exec or _exit after vfork and would have posix_spawn instead, which
// maps and unmaps a stack per child; runChild keeps to what those rules are
// for.
[[gnu::noinline]] pid_t startChild(const ExecPlan& plan, ExecReport& report) {
  const pid_t pid = ::vfork();           // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) runChild(plan, report);  // NOLINT(clang-analyzer-unix.Vfork)
  return pid;
}

}  // namespace

utils::Result<Child> Child::Start(const std::vector<std::string>& argv, Reaper& reaper) {
  reaper.Collect();
  // The pipe comes first: without it there is nothing to run the tool for.
  auto pipe = utils::NewPipe();
  if (!pipe) return pipe.error();
  auto path = LookPath(argv.at(0));
  if (!path) return path.error();

  auto failed = [&](int err) {
    return utils::Error("exec: " + utils::Quote(*path, utils::QuoteEscapes::None) + ": " + utils::ErrnoText(err), err);
  };
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  utils::Pipe report;
  if constexpr (!kChildSharesMemory) {
    auto made = utils::NewPipe();
    if (!made) return made.error();
    report = std::move(*made);
  }
  const ExecPlan plan{path->c_str(), args.data(), environ, pipe->write.Get(), report.write.Get()};
  ExecReport shared;
  // Every signal blocked until the child has reset their handlers, the C
  // library's own two as well (pthread_sigmask leaves those out).
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  const pid_t pid = startChild(plan, shared);
  const int forkErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  if (pid < 0) return failed(forkErr);
  int err = shared.err;
  if constexpr (!kChildSharesMemory) {
    // The pipe ends at the exec, or brings the failure's errno first.
    report.write.Reset();
    ssize_t n;
    do {
      n = ::read(report.read.Get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof err)) err = 0;
  }
  if (err != 0) {
    // It has exited or is about to: reap it here, it was never started.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(err);
  }
  // The write end now lives in the child only; ours closes when pipe goes out
  // of scope, so the reader sees end of output once the child is done.
  return Child(pid, std::move(pipe->read), reaper);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), stdout_(std::move(other.stdout_)), reaper_(other.reaper_) {
  other.pid_ = -1;
}

// Its output can no longer be read, and a wait for it to end on its own
// could last as long as it likes.
Child::~Child() { Kill(); }

Reaper::Reaper(std::chrono::milliseconds killWait) : killWait_(killWait) {}

Reaper::~Reaper() { Collect(); }

void Reaper::Adopt(pid_t pid) {
  logger::Warnf("Process {} was still not reaped {} after SIGKILL; it is left to be reaped once it has ended", pid,
                utils::FormatDuration(killWait_));
  std::lock_guard lock(mu_);
  pids_.push_back(pid);
  pending_.store(pids_.size(), std::memory_order_relaxed);
}

std::size_t Reaper::Collect() {
  if (pending_.load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard lock(mu_);
  // Gone from the list once reaped, or once it is no child of ours.
  std::erase_if(pids_, [](pid_t pid) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got != 0;
  });
  pending_.store(pids_.size(), std::memory_order_relaxed);
  return pids_.size();
}

utils::Status Child::Wait() {
  if (pid_ <= 0) return utils::Error("wait: process already waited for");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  pid_ = -1;
  if (got < 0) return utils::Error("wait: " + utils::ErrnoText(err), err);
  return exitResult(status);
}

utils::Status Child::Wait(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (deadline == Clock::time_point::max()) return Wait();
  if (pid_ <= 0) return utils::Error("wait: process already waited for");
  // Reaps the child if it has ended; nullopt while it runs.
  auto reaped = [this]() -> std::optional<utils::Status> {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    const int err = errno;
    pid_ = -1;
    if (got < 0) return utils::Error("wait: " + utils::ErrnoText(err), err);
    return exitResult(status);
  };
  const utils::Error timedOut(utils::ErrorKind::DeadlineExceeded, "wait: deadline exceeded");
  // A child that has closed its output has usually ended already.
  if (auto done = reaped()) return *done;
  // A process descriptor becomes readable when the child ends, so the wait
  // needs no timer. The child is not reaped yet: its pid cannot have been
  // reused. It is close-on-exec like every descriptor made here. (The C
  // library's wrapper is declared without C linkage in some versions.)
  utils::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  while (pidfd) {
    pollfd p{pidfd.Get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, utils::PollTimeout(deadline));
    if (ready > 0) {
      if (auto done = reaped()) return *done;
      // Ended, but a tracer has yet to see it: only then can it be reaped.
      // The descriptor stays readable, so it is of no more use.
      pidfd.Reset();
      break;
    }
    if (ready == 0 && Clock::now() >= deadline) return timedOut;
    if (ready < 0 && errno != EINTR) pidfd.Reset();
  }
  // No process descriptor (a kernel before 5.3, none left, a failed poll,
  // or a child ended but not yet reapable): look again every few
  // milliseconds.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
    if (auto done = reaped()) return *done;
  }
  return timedOut;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  // Not yet reaped, so the pid, and the group named after it, are still
  // this child's even if it has just ended on its own. The child makes the
  // group before exec; should there be none, the child alone is killed.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  stdout_.Reset();
  // SIGKILL cannot be caught, but a process in uninterruptible sleep ends
  // only when its system call does, and a traced one is reaped only once
  // its tracer has seen it end: neither may hold the caller.
  auto waited = Wait(std::chrono::steady_clock::now() + reaper_->KillWait());
  if (!waited && waited.error().kind == utils::ErrorKind::DeadlineExceeded) {
    reaper_->Adopt(pid_);
    pid_ = -1;
  }
}

utils::Status Child::exitResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return utils::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + utils::SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return utils::Error(text);
  }
  return utils::Error("wait: unexpected status " + std::to_string(status));
}

}  // namespace resolver

#include "resolver/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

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
      return utils::Error("exec: " + utils::Quote(name, utils::QuoteEscapes::kNone) + ": refusing to run " +
                          utils::Quote(candidate, utils::QuoteEscapes::kNone) +
                          ", found through a relative entry of $PATH");
    }
    return candidate;
  }
  return utils::Error(
      "exec: " + utils::Quote(name, utils::QuoteEscapes::kNone) + ": executable file not found in $PATH", ENOENT);
}

namespace {

// What the child needs between clone and exec. It runs in this process's
// memory until the exec, on its own stack, while the starting thread waits.
// The first of the two signals the C library keeps for itself (thread
// cancellation and set-id broadcasts): SIGRTMIN is placed after them.
constexpr int kLibcSignals = __SIGRTMIN;

struct Launch {
  const char* path;
  char* const* argv;
  int writeFd;
  int err = 0;  // set by the child when it cannot run the program
};

// The child runs in this process's memory on a stack of its own, so it makes
// its system calls through syscall(2) alone: no state of the C library's
// wrappers, no sanitizer bookkeeping (both would be the starting thread's).
#define TARVIK_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

TARVIK_CHILD_CODE long openAt(int fd, const char* path, int flags) {
  ::syscall(SYS_close, fd);
  const long got = ::syscall(SYS_openat, AT_FDCWD, path, flags, 0);
  if (got < 0 || got == fd) return got;
  const long r = ::syscall(SYS_dup3, got, fd, 0);
  ::syscall(SYS_close, got);
  return r;
}

// Any failure ends the child with status 127 after leaving its errno in
// launch.
TARVIK_CHILD_CODE int childMain(void* arg) {
  auto* launch = static_cast<Launch*>(arg);
  // Every signal to its default, as POSIX_SPAWN_SETSIGDEF of all signals
  // does: a handler of this process must not run in the child before the
  // exec, and what this process ignores (SIGPIPE) must not stay ignored in
  // the tool. SIGKILL and SIGSTOP cannot be changed. The C library's own
  // two signals (the first two real-time numbers) are left ignored, as its
  // posix_spawn leaves them. The kernel's layout: handler, flags, restorer,
  // mask.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    action.handler = sig == kLibcSignals || sig == kLibcSignals + 1 ? SIG_IGN : SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
  }
  // The write end first: if it happens to be descriptor 0 or 2, opening the
  // null device there afterwards must not lose it. The copy loses
  // close-on-exec; one already at 1 has it cleared instead.
  bool ok = (launch->writeFd == STDOUT_FILENO ? ::syscall(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0)
                                              : ::syscall(SYS_dup3, launch->writeFd, STDOUT_FILENO, 0)) >= 0;
  ok = ok && openAt(STDIN_FILENO, "/dev/null", O_RDONLY) >= 0 && openAt(STDERR_FILENO, "/dev/null", O_WRONLY) >= 0;
  // Only 0, 1 and 2 reach the program. Not every descriptor of the process is
  // close-on-exec (the network library opens and accepts sockets without
  // it): a tool that outlives the process would otherwise hold the listening
  // port and the clients' connections open.
  ok = ok && ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0;
  if (ok) {
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, launch->path, launch->argv, environ);
  }
  launch->err = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

#undef TARVIK_CHILD_CODE

// The child's stack, kept by each thread that starts children. posix_spawn
// maps a fresh one for every run and unmaps it after, and unmapping memory
// the child has touched, in a process whose other threads share it, was the
// largest single cost of a scrape in this process's own CPU time. It has no
// guard page: the child's few calls above need well under a tenth of it.
constexpr std::size_t kChildStack = 64 * 1024;

}  // namespace

utils::Result<Child> Child::Start(const std::vector<std::string>& argv) {
  // The pipe comes first: without it there is nothing to run the tool for.
  auto pipe = utils::NewPipe();
  if (!pipe) return pipe.error();
  auto path = LookPath(argv.at(0));
  if (!path) return path.error();

  auto failed = [&](int err) {
    return utils::Error("exec: " + utils::Quote(*path, utils::QuoteEscapes::kNone) + ": " + utils::ErrnoText(err), err);
  };
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  thread_local std::unique_ptr<char[]> stack;
  if (!stack) stack = std::make_unique<char[]>(kChildStack);
  // The stack grows down from its top, which the ABI wants 16-byte aligned.
  char* top = stack.get() + kChildStack;
  top -= reinterpret_cast<std::uintptr_t>(top) % 16;
  Launch launch{path->c_str(), args.data(), pipe->write.Get()};
  // Every signal blocked across the clone, the C library's own two as well
  // (hence the direct call), so that no handler of this process runs in the
  // child before it has reset them; the child unblocks them just before the
  // exec, and this thread as soon as the child has left its memory.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof old);
  // CLONE_VFORK: this thread goes on once the child has exec'd or ended.
  const pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  const int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  if (pid < 0) return failed(cloneErr);
  if (launch.err != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(launch.err);
  }
  // The write end now lives in the child only; ours closes when pipe goes out
  // of scope, so the reader sees end of output once the child is done.
  return Child(pid, std::move(pipe->read));
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), stdout_(std::move(other.stdout_)) { other.pid_ = -1; }

Child::~Child() {
  if (pid_ <= 0) return;
  stdout_.Reset();
  [[maybe_unused]] auto status = Wait();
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
  const utils::Error timedOut(utils::ErrorKind::kDeadlineExceeded, "wait: deadline exceeded");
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
    if (ready > 0) return Wait();  // ended: reaping does not block
    if (ready == 0 && Clock::now() >= deadline) return timedOut;
    if (ready < 0 && errno != EINTR) pidfd.Reset();
  }
  // No process descriptor (a kernel before 5.3, none left, or a failed
  // poll): look again every few milliseconds.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
    if (auto done = reaped()) return *done;
  }
  return timedOut;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  // Not yet reaped, so the pid is still this child's even if it has just
  // ended on its own; SIGKILL cannot be caught, so the wait is short.
  ::kill(pid_, SIGKILL);
  stdout_.Reset();
  [[maybe_unused]] auto status = Wait();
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

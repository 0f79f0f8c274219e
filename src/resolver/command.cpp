#include "resolver/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// RAII for the spawn attribute objects, which must be destroyed once inited.
class FileActions {
 public:
  FileActions() { err_ = ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() {
    if (err_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int InitError() const { return err_; }
  posix_spawn_file_actions_t* Get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int err_;
};

class SpawnAttr {
 public:
  SpawnAttr() { err_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (err_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int InitError() const { return err_; }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int err_;
};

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

// What posix_spawn is told besides the program and its arguments. It differs
// from one run to the next only in the number of the pipe's write end, which
// on a given thread is nearly always the same, and building it costs the C
// library a query of the descriptor limit per descriptor action: so each
// thread keeps the last one it built and builds anew only for another number.
class SpawnPlan {
 public:
  // 0, or the error number of the step that failed.
  int Build(int writeFd) {
    if (err_ == 0 && writeFd_ == writeFd) return 0;
    writeFd_ = -1;
    actions_.emplace();
    attr_.emplace();
    err_ = actions_->InitError() != 0 ? actions_->InitError() : attr_->InitError();
    // dup2 first: if the write end happens to be descriptor 0 or 2, opening
    // the null device there afterwards must not lose it. dup2 clears
    // close-on-exec on the copy.
    if (err_ == 0) err_ = ::posix_spawn_file_actions_adddup2(actions_->Get(), writeFd, STDOUT_FILENO);
    if (err_ == 0) err_ = ::posix_spawn_file_actions_addopen(actions_->Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err_ == 0) err_ = ::posix_spawn_file_actions_addopen(actions_->Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Only 0, 1 and 2 reach the program. Not every descriptor of the process
    // is close-on-exec (the network library opens and accepts sockets
    // without it): a tool that outlives the process would otherwise hold the
    // listening port and the clients' connections open.
    if (err_ == 0) err_ = ::posix_spawn_file_actions_addclosefrom_np(actions_->Get(), STDERR_FILENO + 1);
    // A server commonly ignores SIGPIPE and blocks the signals it waits for;
    // neither must leak into the tool.
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    if (err_ == 0) err_ = ::posix_spawnattr_setsigdefault(attr_->Get(), &all);
    if (err_ == 0) err_ = ::posix_spawnattr_setsigmask(attr_->Get(), &none);
    if (err_ == 0) err_ = ::posix_spawnattr_setflags(attr_->Get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (err_ == 0) writeFd_ = writeFd;
    return err_;
  }
  const posix_spawn_file_actions_t* Actions() { return actions_->Get(); }
  const posix_spawnattr_t* Attr() { return attr_->Get(); }

 private:
  int writeFd_ = -1;
  int err_ = -1;
  std::optional<FileActions> actions_;
  std::optional<SpawnAttr> attr_;
};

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
  thread_local SpawnPlan plan;
  if (int err = plan.Build(pipe->write.Get()); err != 0) return failed(err);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path->c_str(), plan.Actions(), plan.Attr(), args.data(), environ);
  if (err != 0) return failed(err);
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

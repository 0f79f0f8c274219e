#include "utils/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace utils {

void Fd::Reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    ::close(fd_);
  }
  fd_ = fd;
}

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  // Never retried: on Linux the number is released whatever close returns.
  const int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

Result<Pipe> NewPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    return Error("pipe: " + ErrnoText(err), err);
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<DescriptorLimit> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    int err = errno;
    return SysError("getrlimit", "RLIMIT_NOFILE", err);
  }
  DescriptorLimit out{limit.rlim_cur, limit.rlim_max, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    int err = errno;
    return SysError("setrlimit", "RLIMIT_NOFILE", err);
  }
  out.soft = limit.rlim_cur;
  return out;
}

Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    return Error("open " + path + ": " + ErrnoText(err), err);
  }
  return Fd(fd);
}

Result<ReadEnd> ReadBlocks(int fd, std::span<char> buffer, const std::function<bool(std::string_view)>& onBlock) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Error("read: " + ErrnoText(err), err);
    }
    if (n == 0) return ReadEnd::EndOfFile;
    if (!onBlock(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ReadEnd::Stopped;
  }
}

int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) return -1;
  const auto now = steady_clock::now();
  if (deadline <= now) return 0;
  // Rounded up: a wake-up a fraction of a millisecond early would only be
  // followed by a busy turn through poll with a timeout of 0.
  const auto left = ceil<milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Result<ReadEnd> ReadBlocksUntil(int fd, std::span<char> buffer, const std::function<bool(std::string_view)>& onBlock,
                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Before every read, not only when poll has to wait: a writer that
    // never lets the pipe run dry would otherwise keep this loop going past
    // the deadline for as long as it writes.
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline) {
      return Error(ErrorKind::DeadlineExceeded, "read: deadline exceeded");
    }
    pollfd p{fd, POLLIN, 0};
    const int timeout = PollTimeout(deadline);
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Error("poll: " + ErrnoText(err), err);
    }
    if (ready == 0) {
      // A timeout clipped to INT_MAX milliseconds is not the deadline yet.
      if (std::chrono::steady_clock::now() < deadline) continue;
      return Error(ErrorKind::DeadlineExceeded, "read: deadline exceeded");
    }
    // Readable, at its end, or failed: the read tells which without blocking.
    ssize_t n;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      return Error("read: " + ErrnoText(err), err);
    }
    if (n == 0) return ReadEnd::EndOfFile;
    if (!onBlock(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ReadEnd::Stopped;
  }
}

std::string ErrnoDescription(int err) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string ErrnoText(int err, Acronym acronym) { return LowerFirst(ErrnoDescription(err), acronym); }

Error SysError(std::string_view op, std::string_view subject, int err) {
  std::string reason =
      ::strerrordesc_np(err) != nullptr ? ErrnoText(err, Acronym::Lower) : fmt::format("errno {}", err);
  return Error(fmt::format("{} {}: {}", op, subject, reason), err);
}

}  // namespace utils

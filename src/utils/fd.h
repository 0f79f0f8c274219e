// Owning wrappers for file descriptors. Every descriptor this program makes is
// close-on-exec, so a child started on another thread never inherits one.
#pragma once

#include <sys/types.h>

#include <string>

#include "utils/result.h"

namespace utils {

// Owns one descriptor and closes it exactly once. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, if any, and takes fd instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe with both ends close-on-exec.
Result<Pipe> NewPipe();

// open(2) with O_CLOEXEC added to flags.
Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

// The system's text for an errno value, starting lower-case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace utils

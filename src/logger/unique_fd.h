// Owns one file descriptor; closing reports the close error once and leaves
// the wrapper empty either way, since the descriptor is released even then.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace logger {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { (void)Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // 0, or the errno of a failed close. Never retried: on Linux the number is
  // gone after close returns, whatever it says.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace logger

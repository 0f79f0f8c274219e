// Owning wrappers for file descriptors. Every descriptor this program makes is
// close-on-exec, so a child started on another thread never inherits one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "utils/text.h"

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
  // Closes the held descriptor now, for a caller that must report a failed
  // close (a file written through it may have lost data). 0, or the errno of
  // the failed close; the wrapper is empty afterwards either way.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe with both ends close-on-exec.
Result<Pipe> NewPipe();

// Writes all of text to fd, write after write, again after a signal cuts one
// short. 0, or the errno of the write that failed; what was written before it
// stays written.
int WriteAll(int fd, std::string_view text);

// open(2) with O_CLOEXEC added to flags.
Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

// How reading a descriptor block by block ended.
enum class ReadEnd { EndOfFile, Stopped };

// Reads fd into buffer, one read at a time, handing each block read to
// onBlock, until the end of the file or until onBlock returns false. A read
// cut short by a signal is tried again; a failed read ends it with an error
// whose code is the read's errno.
Result<ReadEnd> ReadBlocks(int fd, std::span<char> buffer, const std::function<bool(std::string_view)>& onBlock);

// ReadBlocks for a pipe or socket whose writer may never finish: before each
// read it waits with poll(2) for data or the end, at most until deadline
// (time_point::max() waits as long as it takes). Once the deadline has passed
// it reads nothing more, data waiting or not, and ends with an error of kind
// DeadlineExceeded; fd is left as it is. So a writer that never lets the
// pipe run dry holds it past the deadline by one read and one onBlock at most.
Result<ReadEnd> ReadBlocksUntil(int fd, std::span<char> buffer, const std::function<bool(std::string_view)>& onBlock,
                                std::chrono::steady_clock::time_point deadline);

// The poll(2) timeout, in whole milliseconds rounded up, that ends no earlier
// than deadline; -1 (no limit) for time_point::max(), 0 once it has passed.
int PollTimeout(std::chrono::steady_clock::time_point deadline);

// The open-file limit (RLIMIT_NOFILE) after RaiseDescriptorLimit.
struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  std::uint64_t softBefore = 0;  // the soft limit the process started with
};

// Raises the soft open-file limit to the hard one. The hard limit is the
// administrator's word; the soft one is often left at a low default (1,024)
// that only programs using select(2) need, and a server that holds a
// descriptor per client runs out long before its hard limit. A failed
// setrlimit leaves the limit as it was and is returned with its errno.
Result<DescriptorLimit> RaiseDescriptorLimit();

// The system's description of an errno value as it writes it ("No such file
// or directory"; "Unknown error 4242" for a number it has no text for).
std::string ErrnoDescription(int err);

// The description continuing a message: "no such file or directory". By
// default a description starting with an acronym keeps it ("RPC struct is bad").
std::string ErrnoText(int err, Acronym acronym = Acronym::Keep);

// A failed system call as "open /var/log/x.log: permission denied": the
// reason's first letter always lower case, and "errno N" for a number the
// system has no description for.
Error SysError(std::string_view op, std::string_view subject, int err);

}  // namespace utils

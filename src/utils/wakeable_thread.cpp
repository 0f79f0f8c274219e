#include "utils/wakeable_thread.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace utils {

Status WakeableThread::Start(std::string_view what, Body body) {
  if (thread_.joinable()) return {};
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error(fmt::format("cannot make {}'s wake-up: {}", what, ErrnoDescription(errno)));
  wake_ = std::move(wake);
  try {
    thread_ = std::thread([fd = wake_.Get(), body = std::move(body)] { body(fd); });
  } catch (const std::system_error& e) {
    return Error(fmt::format("cannot start {}'s thread: {}", what, e.what()));
  }
  return {};
}

void WakeableThread::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // The counter cannot overflow from one write; a failed write would leave
  // the join below waiting, so there is nothing else to try.
  (void)::write(wake_.Get(), &one, sizeof one);
  thread_.join();
  wake_ = Fd();
}

}  // namespace utils

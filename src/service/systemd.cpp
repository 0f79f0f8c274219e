/*
 * Reads the service manager's handover from the environment and sends state datagrams back to it.
 * TakeActivationSocket and NewNotifier each read their variables and then unset them, so only the
 * first call of each can find anything. The environment is process-wide, so both belong before
 * other threads use it. Notify opens a fresh socket per call and keeps no connection, so a failed
 * send leaves nothing to repair.
 */
#include "service/systemd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace service {
namespace {

// The whole text must be a non-negative decimal: "3" gives 3, while "3x", " 3", "+3", "-1", an
// empty string and an out-of-range value give nullopt, as does null.
std::optional<long> parseNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

utils::Result<std::optional<int>> TakeActivationSocket() {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  // Taken from the raw pointers, because parseNumber answers nullopt for absent and malformed
  // alike. One variable without the other therefore ends in the error below, not in "no
  // activation".
  const bool any = pidText != nullptr || countText != nullptr;
  auto pid = parseNumber(pidText);
  auto count = parseNumber(countText);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!any) return std::optional<int>();
  if (!pid || !count) {
    return utils::Error(fmt::format("socket activation: malformed LISTEN_PID={:?} or LISTEN_FDS={:?}",
                                    pidText ? pidText : "", countText ? countText : ""));
  }
  // Meant for another process (our parent, say): not ours to take.
  if (*pid != static_cast<long>(::getpid()) || *count == 0) return std::optional<int>();
  // Checks and marks every passed descriptor, though only the first is returned: with a count of
  // 2, both 3 and 4 must be open.
  for (long i = 0; i < *count; ++i) {
    const int fd = kFirstPassedDescriptor + static_cast<int>(i);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return utils::Error(fmt::format("socket activation: descriptor {} is not open", fd), errno);
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return std::optional<int>(kFirstPassedDescriptor);
}

std::optional<std::string> LocalAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // sockaddr_storage has room for either family; ss_family then tells which cast is valid.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) !=
      0) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return std::nullopt;
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in =
        reinterpret_cast<const sockaddr_in*>(&addr);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 =
        reinterpret_cast<const sockaddr_in6*>(&addr);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

Notifier NewNotifier() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // The Notifier holds its own string, so the path outlives the variable.
  Notifier n(path != nullptr ? path : "");
  ::unsetenv("NOTIFY_SOCKET");
  return n;
}

Notifier::Notifier(std::string socketPath) : path_(std::move(socketPath)) {}

utils::Status Notifier::Notify(std::string_view state) const {
  if (path_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound keeps a zero byte after the longest accepted path. Indexing path_[0] relies
  // on the empty check above.
  if (path_.size() >= sizeof(addr.sun_path) || (path_[0] != '/' && path_[0] != '@')) {
    return utils::Error(fmt::format("notify socket {:?}: not a usable socket address", path_));
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // A leading "@" names the abstract namespace, where the name starts with a NUL.
  if (path_[0] == '@') addr.sun_path[0] = '\0';
  // Counts exactly the name's bytes: in the abstract namespace trailing zeros would be part of the
  // name, so "@ab" must count 3, its leading NUL included.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  utils::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return utils::Error("notify socket: " + utils::ErrnoText(err), err);
  }
  const auto sent =
      ::sendto(sock.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               len);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  if (sent < 0) {
    const int err = errno;
    return utils::Error(fmt::format("notify socket {:?}: {}", path_, utils::ErrnoText(err)), err);
  }
  return {};
}

}  // namespace service

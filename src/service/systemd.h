// The two pieces of the service manager's protocol the service speaks:
// taking over a listening socket it was handed at start (socket activation),
// and telling the manager when serving has begun and when the stop begins.
// Both are plain environment and datagram protocols, so no library is loaded
// for them, and both do nothing when the manager did not ask for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/fd.h"
#include "utils/result.h"

namespace service {

// The first descriptor the manager passes (LISTEN_FDS_START).
inline constexpr int kFirstPassedDescriptor = 3;

// The listening socket handed over by the manager, when LISTEN_PID names
// this process and LISTEN_FDS is at least 1: the first of them. The variables
// are removed from the environment either way, so the statistics tool (a
// child) never believes the sockets are meant for it; the passed descriptors
// are marked close-on-exec for the same reason. No variables: nullopt. A
// malformed value is an error, since serving elsewhere than the manager set
// up would surprise its operator.
utils::Result<std::optional<int>> TakeActivationSocket();

// The local address of a socket as "host:port" ("[v6]:port" for IPv6), for
// messages; nothing when it is not an IP socket.
std::optional<std::string> LocalAddress(int fd);

// Sends state lines ("READY=1", "STOPPING=1") to the manager's notification
// socket named by NOTIFY_SOCKET (a path, or "@name" for the abstract
// namespace). Without the variable every call succeeds and sends nothing.
class Notifier {
 public:
  explicit Notifier(std::string socketPath);

  bool Enabled() const { return !path_.empty(); }
  utils::Status Notify(std::string_view state) const;

 private:
  std::string path_;
};

// Reads and removes NOTIFY_SOCKET, as children must not inherit it.
Notifier NewNotifier();

// What the service manager handed this process at start.
struct ServiceManager {
  Notifier notifier{""};
  // An inherited listening socket to serve on instead of binding.
  std::optional<int> listenFd;
};

}  // namespace service

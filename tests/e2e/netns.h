// A network namespace of the test's own, for floods that need the kernel's
// TCP buffers small: the calling thread moves into a new namespace with its
// loopback up and the buffer sizes given, and everything it starts from then
// on (threads, the binary under test) lives there; the thread moves back when
// it ends. Needs CAP_SYS_ADMIN; without it, or without namespaces, Why()
// says so and nothing has moved.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace e2e {

class OwnNetwork {
 public:
  // Each as net.ipv4.tcp_rmem and tcp_wmem take it: "min default max".
  OwnNetwork(const std::string& receiveBuffers, const std::string& sendBuffers) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("no network namespace of its own (unshare): ") + std::strerror(errno);
      ::close(home_);
      home_ = -1;
      return;
    }
    if (!LoopbackUp()) {
      why_ = std::string("cannot bring loopback up in the new namespace: ") + std::strerror(errno);
    } else if (!Set("tcp_rmem", receiveBuffers) || !Set("tcp_wmem", sendBuffers)) {
      why_ = "cannot set the namespace's TCP buffer sizes";
    }
  }
  ~OwnNetwork() {
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // Empty when the thread is in its own namespace, set as asked.
  const std::string& Why() const { return why_; }

 private:
  static bool LoopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
  }

  // Read back, as a kernel that keeps these per namespace shows them.
  static bool Set(const std::string& name, const std::string& value) {
    const std::string path = "/proc/sys/net/ipv4/" + name;
    std::ofstream(path) << value << "\n";
    std::ifstream in(path);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c == value;
  }

  int home_ = -1;
  std::string why_;
};

}  // namespace e2e

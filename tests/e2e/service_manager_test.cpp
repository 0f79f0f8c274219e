// The binary under a service manager: readiness and stop notices on the
// notification socket, and serving on a listening socket handed over at
// start instead of the configured address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "harness.h"
#include "missing_program.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// The manager's end of the notification protocol.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const fs::path& Path() const { return path_; }
  // The next datagram, or "" when none came within the time.
  std::string Next(std::chrono::milliseconds limit = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[512];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, ReadyOnceListeningAndStoppingAtTheStop) {
  Sandbox box;
  box.WriteConfig();
  box.WriteTool("");
  NotifySocket manager(box.Dir() / "notify");
  ASSERT_TRUE(manager.Bound());
  Process p(box, {"--config=" + box.ConfigPath().string()}, {"NOTIFY_SOCKET=" + manager.Path().string()});
  EXPECT_EQ(manager.Next(), "READY=1");
  // Ready means a connection made now is served.
  EXPECT_EQ(Get(box.Port(), "/").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(manager.Next(200ms), "") << "one notice of each";
}

TEST(ServiceManager, ServesOnTheHandedOverSocketInsteadOfBinding) {
  if (!tarvik_test::HaveProgram("systemd-socket-activate")) {
    TARVIK_SKIP_MISSING("systemd-socket-activate (package systemd)");
  }
  Sandbox box;
  box.WriteConfig();  // box.Port(): must stay unbound
  box.WriteTool("");
  const int activated = FreePort();
  Process p(box, {"--config=" + box.ConfigPath().string()}, {},
            {"/usr/bin/systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(activated), "--"});
  ASSERT_TRUE(p.WaitListening(activated));
  auto res = Get(activated, "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("exporter_status"));
  const int direct = Connect(box.Port());
  EXPECT_LT(direct, 0) << "the configured address was bound as well";
  if (direct >= 0) ::close(direct);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Stdout(), HasSubstr("[http://127.0.0.1:" + std::to_string(activated) + "]"));
}

}  // namespace
}  // namespace e2e

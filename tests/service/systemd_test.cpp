/*
 * Checks both sides of the service manager protocol through the environment variables that carry
 * it. For notifications, a test binds its own datagram socket as the manager, points NOTIFY_SOCKET
 * at it and reads back what the notifier sent. For socket activation, a table of LISTEN_PID and
 * LISTEN_FDS values is run against the descriptor number the service expects. The variables are
 * state of the whole process and the calls under test are expected to remove them, so each pass
 * sets them afresh.
 */
#include "service/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/fd.h"

namespace {

// A datagram socket bound where a manager would listen, path or abstract.
utils::Fd boundDatagramSocket(const std::string& name) {
  utils::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // The length covers just the bytes of the name. In an abstract address every counted byte
  // belongs to the name, zeros too, so passing sizeof addr would bind a different name from the
  // one the notifier sends to.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return {};
  return sock;
}

std::string receive(const utils::Fd& sock) {
  char buf[256];
  // One recv takes one datagram, so two states can't run together in a result. MSG_DONTWAIT makes
  // a missing one show up as "<nothing>" instead of hanging the test.
  const auto n = ::recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifierTest, SendsEachStateAsOneDatagramToPathAndAbstractSockets) {
  const std::string path = "/tmp/tarvik-notify-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  // The socket is bound before the notifier sends, since a datagram to a name nobody has bound
  // fails.
  for (const std::string& name : {path, "@tarvik-notify-" + std::to_string(::getpid())}) {
    auto manager = boundDatagramSocket(name);
    ASSERT_TRUE(manager) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    auto notifier = service::NewNotifier();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "children must not inherit it";
    ASSERT_TRUE(notifier.Enabled());
    ASSERT_TRUE(notifier.Notify("READY=1"));
    ASSERT_TRUE(notifier.Notify("STOPPING=1"));
    EXPECT_EQ(receive(manager), "READY=1") << name;
    EXPECT_EQ(receive(manager), "STOPPING=1") << name;
  }
  ::unlink(path.c_str());
}

TEST(NotifierTest, WithoutTheVariableNothingIsSentAndNothingFails) {
  ::unsetenv("NOTIFY_SOCKET");
  auto notifier = service::NewNotifier();
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_TRUE(notifier.Notify("READY=1"));
  // A manager that went away is reported, not fatal.
  EXPECT_FALSE(service::Notifier("/nonexistent/notify").Notify("READY=1"));
}

TEST(ActivationSocketTest, TakenOnlyWhenMeantForThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* pid;
    const char* fds;
    bool ok;
    bool taken;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, false},    // not socket activated
      {"1", "1", true, false},            // meant for another process
      {self.c_str(), "0", true, false},   // nothing passed
      {self.c_str(), "1", true, true},    // the usual case
      {self.c_str(), "x", false, false},  // malformed
      {"", "1", false, false},            // malformed
  };
  // The first passed descriptor must exist for the usual case.
  utils::Fd placeholder;
  // A descriptor that is already open is left alone. Otherwise stderr is duplicated there, and the
  // copy starts without FD_CLOEXEC, so the flag checked below must then come from the call under
  // test.
  if (::fcntl(service::kFirstPassedDescriptor, F_GETFD) < 0) {
    placeholder = utils::Fd(::dup2(STDERR_FILENO, service::kFirstPassedDescriptor));
  }
  for (const auto& c : cases) {
    if (c.pid)
      ::setenv("LISTEN_PID", c.pid, 1);
    else
      ::unsetenv("LISTEN_PID");
    if (c.fds)
      ::setenv("LISTEN_FDS", c.fds, 1);
    else
      ::unsetenv("LISTEN_FDS");
    auto got = service::TakeActivationSocket();
    EXPECT_EQ(static_cast<bool>(got), c.ok) << (c.pid ? c.pid : "-") << " " << (c.fds ? c.fds : "-");
    // Malformed values give an error, while values meant for another process give success with an
    // empty optional: "x" stops here, pid "1" goes on with nothing taken.
    if (got) {
      EXPECT_EQ(got->has_value(), c.taken) << (c.pid ? c.pid : "-");
    }
    if (got && got->has_value()) {
      EXPECT_EQ(**got, service::kFirstPassedDescriptor);
      EXPECT_TRUE(::fcntl(**got, F_GETFD) & FD_CLOEXEC) << "the tool must not inherit it";
    }
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  }
}

}  // namespace

// What a client that does not take its answers costs: an answer waiting on
// it has the write bound to leave, after which the connection is reset; a
// client that pipelines requests without reading has only a small amount of
// answers queued for it before the server stops reading its requests; and at
// the cap such a connection makes room once no idle one is left.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "http/serving.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kCloseSlack;
using testing::kHangGuard;
using Clock = std::chrono::steady_clock;

constexpr auto kWriteBound = 1s;
constexpr std::size_t kBigAnswer = 32 << 20;
constexpr std::size_t kSmallAnswer = 1 << 10;

// The client's view of its connection: the kernel's TCP state.
int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// Waits, without reading, until the server has ended the connection: reset
// (CLOSE) or closed in order (CLOSE_WAIT). The state it ended in, or
// ESTABLISHED when it did not within the limit.
int WaitEnded(int fd, std::chrono::milliseconds limit = kHangGuard) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const int state = TcpState(fd);
    if (state == TCP_CLOSE || state == TCP_CLOSE_WAIT || Clock::now() >= until) return state;
    std::this_thread::sleep_for(10ms);
  }
}

class WriteBoundTest : public testing::ServingTest {
 protected:
  void Start(std::size_t cap = 0) {
    ServerOptions options;
    options.bounds.answerWrite = kWriteBound;
    options.bounds.maxConnections = cap;
    StartServing(std::make_unique<Server>(
        "127.0.0.1:0",
        [this](const Request& req, Reply reply) {
          ++answered_;
          if (req.target() == "/park") return parking_.handler()(req, std::move(reply));
          Response res{Status::ok, req.version()};
          res.body() = req.target() == "/big" ? std::string(kBigAnswer, 'b') : std::string(kSmallAnswer, 's');
          reply(std::move(res));
        },
        options));
  }

  // Sends the request and waits until the server's answer to it is stuck on
  // the client: the client's receive queue full and standing still.
  static void SendAndLeaveUnread(Client& c, std::string_view target) {
    boost::system::error_code ec;
    c.WriteRaw("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n", ec);
    ASSERT_FALSE(ec);
    int queued = -1;
    for (const auto until = Clock::now() + kHangGuard; Clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      int now = 0;
      ::ioctl(c.socket().native_handle(), FIONREAD, &now);
      if (now > 0 && now == queued) return;
      queued = now;
    }
    FAIL() << "the answer never stood still";
  }

  std::atomic<int> answered_{0};
};

// An answer the client never takes is dropped at the write bound: the
// connection is reset, and what the client finds when it reads at last is
// part of the answer, then the reset.
TEST_F(WriteBoundTest, AnAnswerTheClientDoesNotTakeIsResetAtTheBound) {
  Start();
  Client c(port_);
  const auto start = Clock::now();
  SendAndLeaveUnread(c, "/big");
  const int ended = WaitEnded(c.socket().native_handle(), kWriteBound + kCloseSlack + kHangGuard);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_EQ(ended, TCP_CLOSE) << "not reset within " << ms.count() << " ms";
  std::printf("unread answer: reset after %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_GE(ms, kWriteBound);
  boost::system::error_code ec;
  Response res = c.Read(false, ec);
  EXPECT_TRUE(ec) << "the whole answer arrived after all";
  EXPECT_LT(res.body().size(), kBigAnswer);
  // Nothing else was held up.
  Client other(port_);
  EXPECT_EQ(other.Do("GET", "/").body().size(), kSmallAnswer);
}

// A client that pipelines requests and reads nothing: once its answers fill
// what its own socket and a little of the server's take, the server reads no
// further request of it, and the write bound then ends the connection.
TEST_F(WriteBoundTest, APipelineNeverReadStopsBeingReadAndIsCut) {
  Start();
  Client c(port_);
  const int fd = c.socket().native_handle();
  int clientQueue = 0;
  socklen_t len = sizeof clientQueue;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &clientQueue, &len);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipeline;
  for (int i = 0; i < 100000; ++i) pipeline += request;
  // As much of it as goes, until the server has stopped reading a while.
  std::size_t sent = 0;
  for (auto quiet = Clock::now(); sent < pipeline.size() && Clock::now() - quiet < 1s;) {
    const ssize_t n = ::send(fd, pipeline.data() + sent, pipeline.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      quiet = Clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Then until the server has stopped answering a while.
  int answered = answered_;
  for (const auto until = Clock::now() + kHangGuard; Clock::now() < until;) {
    std::this_thread::sleep_for(300ms);
    if (answered_ == answered) break;
    answered = answered_;
  }
  const std::size_t answerBytes = static_cast<std::size_t>(answered) * (kSmallAnswer + 100);
  std::printf("pipeline never read: %d of %zu requests answered (%zu KiB), client's receive buffer %d KiB\n", answered,
              sent / request.size(), answerBytes >> 10, clientQueue >> 10);
  // The client's socket, the server's unsent bound and what is in flight.
  EXPECT_LE(answerBytes, static_cast<std::size_t>(clientQueue) + (512 << 10));
  EXPECT_EQ(WaitEnded(fd), TCP_CLOSE) << "the connection was not cut";
}

// At the cap, connections whose answer waits on their client make room only
// once no idle one is left; then the one that has waited longest goes.
TEST_F(WriteBoundTest, AtTheCapAWaitingAnswerGoesAfterTheIdle) {
  Start(2);
  Client stalled(port_);
  SendAndLeaveUnread(stalled, "/big");
  Client idle(port_);
  Client busy(port_);  // over the cap: the idle one goes, though younger
  EXPECT_TRUE(idle.ClosedWithin(kHangGuard));
  EXPECT_EQ(TcpState(stalled.socket().native_handle()), TCP_ESTABLISHED);
  boost::system::error_code ec;
  busy.WriteRaw("GET /park HTTP/1.1\r\nHost: x\r\n\r\n", ec);
  auto parked = parking_.Take();
  ASSERT_TRUE(parked);

  Client newcomer(port_);  // over the cap with none idle: the stalled one goes
  EXPECT_EQ(WaitEnded(stalled.socket().native_handle()), TCP_CLOSE);
  EXPECT_EQ(newcomer.Do("GET", "/").body().size(), kSmallAnswer);
  // The request at its handler was never a candidate.
  Response res{Status::ok, 11};
  res.body() = "parked";
  parked->reply(std::move(res));
  EXPECT_EQ(busy.Read(false, ec).body(), "parked");
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace http

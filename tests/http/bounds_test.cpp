// The server's bounds as a client meets them: how much header it takes, and
// which connection the cap closes when one more arrives.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/beast/core/string.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "http/serving.h"

namespace http {
namespace {

using testing::Client;
using testing::kHangGuard;

// Answers every request with the number of X-Pad fields it came with and
// their bytes, so that a test sees the whole header arrived.
void CountPadding(const Request& req, Reply reply) {
  std::size_t fields = 0;
  std::size_t bytes = 0;
  for (const auto& field : req) {
    if (boost::beast::iequals(field.name_string(), "X-Pad")) {
      ++fields;
      bytes += field.value().size();
    }
  }
  Response res{Status::ok, req.version()};
  res.body() = std::to_string(fields) + " fields, " + std::to_string(bytes) + " bytes";
  reply(std::move(res));
}

class BoundsTest : public testing::ServingTest {
 protected:
  void Start(ConnectionBounds bounds = {}) {
    ServerOptions options;
    options.bounds = bounds;
    StartServing(std::make_unique<Server>("127.0.0.1:0", CountPadding, options));
  }
};

// Which of the clients the server closes first within limit: its index, or
// -1 when none is. Nothing else is ever sent to them, so the first to turn
// readable is the first closed.
int FirstClosed(const std::vector<Client*>& clients, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (Client* c : clients) fds.push_back({c->socket().native_handle(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

// A header block of many fields well over the HTTP library's own default
// limit and under the server's is taken whole and answered.
TEST_F(BoundsTest, HeadersUpToTheLimitAreAnswered) {
  Start();
  constexpr std::size_t kField = 4 << 10;  // each X-Pad value
  for (std::size_t kib : {16, 512}) {
    const std::size_t fields = (kib << 10) / kField;
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 0; i < fields; ++i) request += "X-Pad: " + std::string(kField, 'p') + "\r\n";
    request += "\r\n";
    Client client(port_);
    ASSERT_TRUE(client.connected());
    boost::system::error_code ec;
    client.WriteRaw(request, ec);  // a refusal may cut the write short: the answer says what happened
    Response res = client.Read(false, ec);
    ASSERT_FALSE(ec) << kib << " KiB of header: " << ec.message();
    EXPECT_EQ(res.result_int(), 200u) << kib << " KiB of header";
    EXPECT_EQ(res.body(), std::to_string(fields) + " fields, " + std::to_string(fields * kField) + " bytes")
        << kib << " KiB of header";
    EXPECT_TRUE(res.keep_alive()) << kib << " KiB of header";
  }
}

// A connection's age at the cap runs from its accept or its last answer:
// starting a request does not make it young again. Otherwise a client that
// trickles a request in would outlive an innocent connection younger than
// it, which the cap would close instead.
TEST_F(BoundsTest, AStartedRequestKeepsItsAgeAtTheCap) {
  ConnectionBounds bounds;
  bounds.maxConnections = 3;
  Start(bounds);
  boost::system::error_code ec;
  Client trickler(port_);
  Client younger(port_);
  // Answered after the trickler's accept: younger than it by any count.
  Response res = younger.Do("GET", "/", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(res.result_int(), 200u);
  // Only now does the trickler start its request, and it never ends it.
  trickler.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: p", ec);
  ASSERT_FALSE(ec) << ec.message();
  // A third connection, served after the trickler's bytes reached the server
  // (one I/O thread, taking them in the order they came): the trickler is
  // partway through its request from here on. It fills the cap.
  Client third(port_);
  res = third.Do("GET", "/", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(res.result_int(), 200u);

  Client newcomer(port_);  // one over the cap
  const int closed = FirstClosed({&trickler, &younger}, kHangGuard);
  ASSERT_NE(closed, -1) << "the cap closed neither the trickler nor the younger idle connection";
  ASSERT_EQ(closed, 0) << "the cap closed the younger idle connection and kept the trickler";
  EXPECT_TRUE(trickler.ClosedByPeer());
  for (Client* c : {&younger, &third, &newcomer}) {
    res = c->Do("GET", "/", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
  }
}

}  // namespace
}  // namespace http

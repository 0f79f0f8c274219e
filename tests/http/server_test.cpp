#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/router.h"
#include "http/serving.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::DescriptorsExhausted;
using testing::kCloseSlack;
using testing::kHangGuard;
using testing::Parking;
using Clock = std::chrono::steady_clock;

Handler Fixed(std::string body) {
  return [body](const Request& req, Reply reply) {
    Response res{Status::ok, req.version()};
    res.set(Field::content_type, "text/plain");
    res.body() = body;
    reply(std::move(res));
  };
}

// Answers from a thread of its own, as a handler with a worker pool would.
std::thread AnswerLater(Parking::Parked p, std::string prefix) {
  return std::thread([p = std::move(p), prefix] {
    Response res{Status::ok, p.req->version()};
    res.body() = prefix + std::string(p.req->target());
    p.reply(std::move(res));
  });
}

class ServerTest : public testing::ServingTest {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    ASSERT_TRUE(router_->Handle("/metrics", Fixed("metrics body")).ok());
    ASSERT_TRUE(router_->Handle("/api/", Fixed("api")).ok());
    ASSERT_TRUE(router_
                    ->Handle("/",
                             [](const Request& req, Reply reply) {
                               if (PathOf(req) != "/") return reply(NotFound(req));
                               Response res{Status::ok, req.version()};
                               res.body() = "home";
                               reply(std::move(res));
                             })
                    .ok());
    ASSERT_TRUE(router_
                    ->Handle("/echo",
                             [](const Request& req, Reply reply) {
                               Response res{Status::ok, req.version()};
                               res.body() = req.body();
                               reply(std::move(res));
                             })
                    .ok());
    ASSERT_TRUE(router_->Handle("/slow", parking_.handler()).ok());
    ASSERT_TRUE(router_->Handle("/drop", [](const Request&, Reply) {}).ok());
  }

  void Start(std::string address = "127.0.0.1:0", ConnectionBounds bounds = {}) {
    ServerOptions options;
    options.bounds = bounds;
    StartServing(std::make_unique<Server>(std::move(address), RouterHandler(router_), options));
  }

  std::shared_ptr<Router> router_;
};

TEST_F(ServerTest, RoutesOverOneKeepAliveConnection) {
  Start();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view body;
    std::string_view location;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, "metrics body", ""},
      {"POST", "/metrics", 200, "metrics body", ""},
      {"PURGE", "/metrics", 200, "metrics body", ""},
      {"HEAD", "/metrics", 200, "", ""},  // the next request shows no body bytes were sent
      {"GET", "/", 200, "home", ""},
      {"GET", "//metrics?x=1", 301, "<a href=\"/metrics?x=1\">Moved Permanently</a>.\n\n", "/metrics?x=1"},
      {"GET", "/api", 301, "<a href=\"/api/\">Moved Permanently</a>.\n\n", "/api/"},
      {"GET", "/api/x", 200, "api", ""},
      {"GET", "/metrics/", 404, "404 page not found\n", ""},
      {"DELETE", "/nothing", 404, "404 page not found\n", ""},
      {"HEAD", "/nothing", 404, "", ""},
      {"GET", "/metrics", 200, "metrics body", ""},
  };
  for (const auto& c : cases) {
    Response res = client.Do(c.method, c.target);
    ASSERT_FALSE(client.lastError()) << c.method << " " << c.target << ": " << client.lastError().message();
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    EXPECT_TRUE(res.keep_alive()) << c.target;
    EXPECT_NE(res.find(Field::date), res.end());
    if (!c.location.empty()) {
      EXPECT_EQ(res[Field::location], c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(res[Field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    // HEAD announces the length GET would send.
    std::string wantLength = c.method != "HEAD" ? std::to_string(c.body.size()) : c.status == 200 ? "12" : "19";
    EXPECT_EQ(res[Field::content_length], wantLength) << c.method << " " << c.target;
  }
}

TEST_F(ServerTest, RawRequests) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"whole-server target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"HTTP/1.0 closes", "GET /metrics HTTP/1.0\r\n\r\n", 200, "metrics body", true},
      {"HTTP/1.0 keep-alive", "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "metrics body", false},
      {"Connection: close", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "metrics body", true},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "abc", false},
      // Longer than the first read of an idle connection takes.
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(8000, 'h') + "\r\n\r\n", 200, "home",
       false},
      {"long body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'), 200,
       std::string(9000, 'b'), false},
      {"malformed", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request\n", true},
      {"relative target", "GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request\n", true},
      {"other version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, "400 Bad Request\n", true},
      {"body over limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n", 413,
       "413 Request Entity Too Large\n", true},
      {"headers over limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 << 10, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n", true},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    boost::system::error_code ec;
    client.WriteRaw(c.request, ec);  // a refused request may not be read to its end
    Response res = client.Read(false, ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    EXPECT_EQ(res.keep_alive(), !c.closes) << c.name;
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByPeer()) << c.name;
    } else {
      EXPECT_EQ(client.Do("GET", "/metrics").body(), "metrics body") << c.name << ": connection not kept";
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Start();
  Client client(port_);
  boost::system::error_code ec;
  client.WriteRaw(
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhiGET / "
      "HTTP/1.1\r\nHost: x\r\n\r\n",
      ec);
  ASSERT_FALSE(ec);
  for (std::string_view want : {"metrics body", "hi", "home"}) {
    Response res = client.Read(false, ec);
    ASSERT_FALSE(ec) << want;
    EXPECT_EQ(res.body(), want);
  }
}

// Answers written at once continue into the next pipelined request on the
// same stack only so far; a long pipeline must still be answered whole and in
// order, the last request's "close" honoured.
TEST_F(ServerTest, LongPipelineAnsweredInOrder) {
  Start();
  Client client(port_);
  constexpr int kRequests = 300;
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i) {
    const std::string body = std::to_string(i);
    pipeline += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (i == kRequests - 1) pipeline += "Connection: close\r\n";
    pipeline += "\r\n" + body;
  }
  boost::system::error_code ec;
  client.WriteRaw(pipeline, ec);
  ASSERT_FALSE(ec);
  for (int i = 0; i < kRequests; ++i) {
    Response res = client.Read(false, ec);
    ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message();
    ASSERT_EQ(res.body(), std::to_string(i));
    ASSERT_EQ(res.keep_alive(), i != kRequests - 1) << "answer " << i;
  }
  EXPECT_TRUE(client.ClosedWithin(kHangGuard));
}

// An answer larger than the socket takes at once, to a client that reads it
// only later, arrives whole, and the connection then goes on to the request
// the client sent behind it.
TEST_F(ServerTest, LargeAnswerToASlowReaderArrivesWhole) {
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(router_->Handle("/big", Fixed(big)).ok());
  Start();
  Client client(port_);
  boost::system::error_code ec;
  client.WriteRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", ec);
  ASSERT_FALSE(ec);
  // Lets the server fill the socket and wait on it before anything is read.
  std::this_thread::sleep_for(200ms);
  Response res = client.Read(false, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body().size(), big.size());
  EXPECT_TRUE(res.body() == big) << "the large answer arrived altered";
  res = client.Read(false, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "metrics body");
  EXPECT_EQ(client.Do("GET", "/").body(), "home");
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  Client client(port_);
  boost::system::error_code ec;
  client.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", ec);
  ASSERT_FALSE(ec);
  // The body is sent only after the interim answer.
  std::string interim = client.ReadHeaderBlock(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.WriteRaw("hello", ec);
  Response res = client.Read(false, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "hello");
}

TEST_F(ServerTest, FiftySequentialRequestsOnOneConnection) {
  Start();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    Response res = client.Do("GET", "/metrics");
    ASSERT_FALSE(client.lastError()) << "request " << i << ": " << client.lastError().message();
    ASSERT_EQ(res.body(), "metrics body");
    ASSERT_TRUE(res.keep_alive());
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  std::cout << "50 keep-alive requests: " << us << " us\n";  // a delayed-ACK stall shows as ~2 s here
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldOthers) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Client client(port_);
    return client.Do("GET", "/slow?id=7");
  });
  auto parked = parking_.Take();
  ASSERT_TRUE(parked);

  // Served while the slow request waits for its answer.
  for (int i = 0; i < 3; ++i) {
    Client other(port_);
    EXPECT_EQ(other.Do("GET", "/metrics").body(), "metrics body");
  }

  std::thread answer = AnswerLater(std::move(*parked), "late ");
  answer.join();
  ASSERT_EQ(slow.wait_for(kHangGuard), std::future_status::ready);
  Response res = slow.get();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "late /slow?id=7");  // the request was still intact on the other thread
}

TEST_F(ServerTest, DroppedReplyClosesConnection) {
  Start();
  Client client(port_);
  boost::system::error_code ec;
  client.Do("GET", "/drop", ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
              ec == boost::asio::error::connection_reset)
      << ec.message();
  Client next(port_);
  EXPECT_EQ(next.Do("GET", "/metrics").body(), "metrics body");
}

TEST_F(ServerTest, ManyIdleConnectionsDoNotBlockRequests) {
  Start();
  constexpr int kIdle = 1000;
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  idle.reserve(kIdle);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
  for (int i = 0; i < kIdle; ++i) {
    boost::system::error_code ec;
    idle.emplace_back(ioc);
    idle.back().connect(endpoint, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  Client client(port_);
  Response res = client.Do("GET", "/metrics");
  ASSERT_FALSE(client.lastError()) << client.lastError().message();
  EXPECT_EQ(res.body(), "metrics body");

  // The idle connections are still served when they speak up.
  Request req{boost::beast::http::verb::get, "/api/x", 11};
  req.set(Field::host, "x");
  boost::system::error_code ec;
  boost::beast::http::write(idle.front(), req, ec);
  ASSERT_FALSE(ec);
  boost::beast::flat_buffer buffer;
  Response late;
  boost::beast::http::read(idle.front(), buffer, late, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(late.body(), "api");
}

// Runs out of descriptors so that accepting fails, and checks that the
// listener survives and takes the waiting connection once descriptors free up.
TEST_F(ServerTest, AcceptFailuresAreRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (reports, symbolizer)
  // and end the process once none are left; the plain build covers this.
  GTEST_SKIP() << "descriptor exhaustion is not testable under a sanitizer runtime";
#endif
  Start();
  // A server just started may still open and close a descriptor of its own
  // (the C library reads the time zone file on the first answer's date),
  // which would leave a hole in the exhaustion below. One request, answered
  // and closed by both sides, waits out that start-up.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto settled = openDescriptors();
  {
    Client warm(port_);
    ASSERT_EQ(warm.Do("GET", "/metrics").body(), "metrics body");
  }
  for (const auto until = Clock::now() + kHangGuard; openDescriptors() > settled && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.open(asio::ip::tcp::v4());
  int errPipe[2];
  ASSERT_EQ(pipe2(errPipe, O_CLOEXEC | O_NONBLOCK), 0);
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.Lowered());
  dup2(errPipe[1], STDERR_FILENO);

  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  // Wait until the server has reported the failed accept.
  std::string diagnostics;
  for (pollfd p{errPipe[0], POLLIN, 0}; diagnostics.find("accept error") == std::string::npos;) {
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0) break;
    char chunk[256];
    ssize_t n = read(errPipe[0], chunk, sizeof chunk);
    if (n > 0) diagnostics.append(chunk, static_cast<size_t>(n));
  }

  dup2(savedStderr, STDERR_FILENO);
  exhausted.Release();
  close(savedStderr);
  close(errPipe[0]);
  close(errPipe[1]);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(diagnostics.find("http: accept error: too many open files; retrying in "), std::string::npos)
      << diagnostics;

  Request req{boost::beast::http::verb::get, "/metrics", 11};
  req.set(Field::host, "x");
  boost::beast::http::write(socket, req, ec);
  ASSERT_FALSE(ec) << ec.message();
  boost::beast::flat_buffer buffer;
  Response res;
  boost::beast::http::read(socket, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "metrics body");
}

// Out of descriptors with an idle connection open, the server closes that one
// and takes the waiting client with the descriptor it freed: nothing else has
// to give one back.
TEST_F(ServerTest, OutOfDescriptorsAnIdleConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "descriptor exhaustion is not testable under a sanitizer runtime";
#endif
  Start();
  Client idle(port_);
  ASSERT_EQ(idle.Do("GET", "/metrics").body(), "metrics body");
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.open(asio::ip::tcp::v4());
  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.Lowered());

  boost::system::error_code ec;
  Response res;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  if (!ec) {
    Request req{boost::beast::http::verb::get, "/metrics", 11};
    req.set(Field::host, "x");
    boost::beast::http::write(socket, req, ec);
  }
  // Plenty for an answer to start; without room made, none ever comes.
  pollfd answer{socket.native_handle(), POLLIN, 0};
  if (!ec && poll(&answer, 1, 10000) != 1) ec = asio::error::timed_out;
  if (!ec) {
    boost::beast::flat_buffer buffer;
    boost::beast::http::read(socket, buffer, res, ec);
  }
  exhausted.Release();

  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "metrics body");
  EXPECT_TRUE(idle.ClosedWithin(kHangGuard));
}

// Each connection that waits on its client is closed once its bound is over:
// the idle bound before a request starts, the request bound from its first
// byte. A client that keeps asking is never cut, however long it stays.
TEST_F(ServerTest, ClientsThatKeepTheServerWaitingAreClosedAfterTheirBound) {
  ConnectionBounds bounds;
  bounds.requestRead = 2s;
  bounds.idle = 6s;
  Start("127.0.0.1:0", bounds);
  using Elapsed = std::optional<Clock::duration>;
  auto waitForClose = [](Client& c, Clock::time_point from, std::chrono::milliseconds bound) -> Elapsed {
    if (!c.ClosedWithin(bound + kCloseSlack)) return std::nullopt;
    return Clock::now() - from;
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds bound;
    std::function<Elapsed(unsigned short)> run;
  };
  const std::vector<Case> cases = {
      {"never sends a byte", bounds.idle,
       [&](unsigned short port) {
         const auto start = Clock::now();  // the server accepts later, so its clock starts later
         Client c(port);
         return waitForClose(c, start, bounds.idle);
       }},
      {"silent after an answer", bounds.idle,
       [&](unsigned short port) {
         Client c(port);
         const auto start = Clock::now();
         if (c.Do("GET", "/metrics").body() != "metrics body") return Elapsed{};
         return waitForClose(c, start, bounds.idle);
       }},
      {"header cut off halfway", bounds.requestRead,
       [&](unsigned short port) {
         Client c(port);
         const auto start = Clock::now();
         boost::system::error_code ec;
         c.WriteRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n", ec);
         return waitForClose(c, start, bounds.requestRead);
       }},
      {"header trickled a byte a second", bounds.requestRead,
       [&](unsigned short port) {
         Client c(port);
         const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
         const auto start = Clock::now();
         for (char byte : request) {
           boost::system::error_code ec;
           c.WriteRaw(std::string_view(&byte, 1), ec);
           if (c.ClosedWithin(1s)) return Elapsed{Clock::now() - start};
         }
         return Elapsed{};  // the whole request went through
       }},
  };
  // A request each second for longer than either bound.
  auto asking = std::async(std::launch::async, [this] {
    Client c(port_);
    int answered = 0;
    for (int i = 0; i < 8; ++i) {
      if (c.Do("GET", "/metrics").body() == "metrics body") ++answered;
      std::this_thread::sleep_for(1s);
    }
    return answered;
  });
  std::vector<std::future<Elapsed>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, c.run, port_));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Elapsed elapsed = runs[i].get();
    ASSERT_TRUE(elapsed.has_value()) << c.name << ": not closed within " << (c.bound + kCloseSlack).count() << " ms";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed);
    std::cout << c.name << ": closed after " << ms.count() << " ms\n";
    EXPECT_GE(ms, c.bound) << c.name << ": closed before its bound";
    // The request bound is well below the idle one: a request cut off is
    // closed by its own bound, not by the idle one.
    if (c.bound == bounds.requestRead) {
      EXPECT_LT(ms, bounds.idle) << c.name;
    }
  }
  EXPECT_EQ(asking.get(), 8);
}

// A request whose handler is working keeps its connection past both bounds
// and over the cap, and the connection serves on afterwards.
TEST_F(ServerTest, HandlerAtWorkIsNotCutByBoundsOrCap) {
  ConnectionBounds bounds;
  bounds.requestRead = 300ms;
  bounds.idle = 300ms;
  bounds.maxConnections = 2;
  Start("127.0.0.1:0", bounds);
  Client slow(port_);
  boost::system::error_code ec;
  slow.WriteRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", ec);
  ASSERT_FALSE(ec);
  auto parked = parking_.Take();
  ASSERT_TRUE(parked);
  // More newcomers than the cap holds; each is closed in turn, by the cap or
  // by the idle bound.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(std::make_unique<Client>(port_));
  for (auto& c : crowd) EXPECT_TRUE(c->ClosedWithin(kHangGuard));
  std::this_thread::sleep_for(1s);  // both bounds over, several times

  std::thread answer = AnswerLater(std::move(*parked), "late ");
  answer.join();
  Response res = slow.Read(false, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "late /slow");
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(slow.Do("GET", "/metrics").body(), "metrics body");
}

// Over the cap, each newcomer closes the connection that has waited on its
// client the longest, counted from its accept or its last answer, whether it
// never sent a byte or is partway through a request.
TEST_F(ServerTest, OverTheCapTheConnectionIdleLongestMakesRoom) {
  ConnectionBounds bounds;
  bounds.maxConnections = 3;
  Start("127.0.0.1:0", bounds);
  Client silent(port_);
  Client halfway(port_);
  boost::system::error_code ec;
  halfway.WriteRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n", ec);
  ASSERT_FALSE(ec);
  Client answered(port_);
  ASSERT_EQ(answered.Do("GET", "/metrics").body(), "metrics body");

  Client* const oldestFirst[] = {&silent, &halfway, &answered};
  std::vector<std::unique_ptr<Client>> newcomers;
  for (std::size_t i = 0; i < std::size(oldestFirst); ++i) {
    newcomers.push_back(std::make_unique<Client>(port_));
    EXPECT_TRUE(oldestFirst[i]->ClosedWithin(kHangGuard)) << "step " << i;
    for (std::size_t j = i + 1; j < std::size(oldestFirst); ++j) {
      EXPECT_FALSE(oldestFirst[j]->ClosedWithin(200ms)) << "step " << i << ": " << j << " closed too";
    }
  }
  for (auto& c : newcomers) EXPECT_EQ(c->Do("GET", "/metrics").body(), "metrics body");
}

TEST(ConnectionCapTest, LeavesRoomForTheRestOfTheProcess) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {100, 50}, {128, 64}, {1024, 960}, {524288, 524224}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionCap(c.limit), c.cap) << c.limit;
}

TEST_F(ServerTest, EveryInterfaceAddress) {
  Start(":0");
  Client client(port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Do("GET", "/metrics").body(), "metrics body");
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  Start();
  Client used(port_);
  EXPECT_EQ(used.Do("GET", "/metrics").body(), "metrics body");
  Client silent(port_);
  ASSERT_TRUE(silent.connected());

  auto st = server_->Shutdown(Clock::now() + kHangGuard);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  ExpectServingEndedClosed();
  EXPECT_TRUE(used.ClosedByPeer());
  EXPECT_TRUE(silent.ClosedByPeer());
  Client late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownWaitsForActiveRequest) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Client client(port_);
    Response res = client.Do("GET", "/slow");
    return std::make_pair(res, client.ClosedByPeer());
  });
  auto parked = parking_.Take();
  ASSERT_TRUE(parked);

  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(Clock::now() + kHangGuard); });
  ExpectServingEndedClosed();  // the shutdown is under way
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "returned with a request still active";

  std::thread answer = AnswerLater(std::move(*parked), "finished ");
  answer.join();
  ASSERT_EQ(shutdown.wait_for(kHangGuard), std::future_status::ready);
  auto st = shutdown.get();
  EXPECT_TRUE(st.ok()) << st.error().Text();
  auto [res, closed] = slow.get();
  EXPECT_EQ(res.body(), "finished /slow");
  EXPECT_FALSE(res.keep_alive());  // no further request on a stopping server
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, ShutdownDeadlinePasses) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Client client(port_);
    return client.Do("GET", "/slow");
  });
  auto parked = parking_.Take();
  ASSERT_TRUE(parked);

  const auto deadline = Clock::now() + 300ms;
  auto st = server_->Shutdown(deadline);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_EQ(st.error().kind, utils::ErrorKind::DeadlineExceeded);
  EXPECT_FALSE(IsServerClosed(st.error()));
  ExpectServingEndedClosed();

  // The request is left running and still gets its answer.
  std::thread answer = AnswerLater(std::move(*parked), "after ");
  answer.join();
  EXPECT_EQ(slow.get().body(), "after /slow");
}

TEST_F(ServerTest, DestroyedWithReplyOutstanding) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Client client(port_);
    boost::system::error_code ec;
    client.Do("GET", "/slow?keep", ec);
    return ec;
  });
  auto parked = parking_.Take();
  ASSERT_TRUE(parked);
  EXPECT_FALSE(server_->Shutdown(Clock::now() + 10ms).ok());
  ExpectServingEndedClosed();
  server_.reset();

  // The client is let go; the late answer is dropped without harm.
  ASSERT_EQ(slow.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(parked->req->target(), "/slow?keep");
  std::thread answer = AnswerLater(std::move(*parked), "");
  answer.join();
}

// A handler on another thread can tell a client that has left from one that
// still waits, without blocking; once the reply is given it no longer says.
TEST_F(ServerTest, ClientGoneTellsALeftClientFromAWaitingOne) {
  Start();
  auto send = [](Client& c, std::string_view target) {
    Request req{boost::beast::http::verb::get, target, 11};
    req.set(Field::host, "x");
    boost::system::error_code ec;
    boost::beast::http::write(c.socket(), req, ec);
    return !ec;
  };
  auto goneWithin = [](const Reply& reply) {
    const auto until = Clock::now() + kHangGuard;
    while (!reply.ClientGone()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  Client waiting(port_);
  ASSERT_TRUE(send(waiting, "/slow?wait"));
  auto stays = parking_.Take();
  ASSERT_TRUE(stays);
  EXPECT_FALSE(stays->reply.ClientGone());

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Client leaving(port_);
    ASSERT_TRUE(send(leaving, "/slow?leave"));
    auto left = parking_.Take();
    ASSERT_TRUE(left);
    if (reset) leaving.socket().set_option(boost::asio::socket_base::linger(true, 0));
    leaving.socket().close();
    EXPECT_TRUE(goneWithin(left->reply));
  }
  EXPECT_FALSE(stays->reply.ClientGone()) << "another connection's departure showed on this one";

  const Reply kept = stays->reply;  // copies share the one answer
  std::thread answer = AnswerLater(std::move(*stays), "");
  answer.join();
  boost::system::error_code ec;
  EXPECT_EQ(waiting.Read(false, ec).body(), "/slow?wait");
  EXPECT_FALSE(kept.ClientGone());
  // A reply made outside a server cannot tell.
  EXPECT_FALSE(Reply([](Response&&) {}).ClientGone());
}

TEST(ServerLifecycleTest, ShutdownWithoutServing) {
  auto router = std::make_shared<Router>();
  {
    Server server("127.0.0.1:0", RouterHandler(router));
    EXPECT_TRUE(server.Shutdown(Clock::now() + 10s).ok());
    auto st = server.ListenAndServe();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(IsServerClosed(st.error()));
  }
  {
    Server server("127.0.0.1:0", RouterHandler(router));
    ASSERT_TRUE(server.Listen().ok());
    EXPECT_TRUE(server.Shutdown(Clock::now() + 10s).ok());
    EXPECT_TRUE(IsServerClosed(server.Serve().error()));
  }
  {
    Server server("127.0.0.1:99999", RouterHandler(router));
    EXPECT_FALSE(server.ListenAndServe().ok());
    EXPECT_TRUE(server.Shutdown(Clock::now() + 10s).ok());
  }
}

// Start serves from its own threads and returns at once; Shutdown stops
// them, and a server that is shut down or not listening does not start.
TEST(ServerLifecycleTest, StartReturnsWhileItsThreadsServe) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/x", [](const Request& req, Reply reply) {
    Response res{Status::ok, req.version()};
    res.body() = "served";
    reply(std::move(res));
  }));
  Server server("127.0.0.1:0", RouterHandler(router));
  EXPECT_FALSE(server.Start().ok()) << "not listening yet";
  ASSERT_TRUE(server.Listen().ok());
  ASSERT_TRUE(server.Start().ok());
  EXPECT_FALSE(server.Start().ok()) << "already serving";
  for (int i = 0; i < 2; ++i) {
    Client client(server.Port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Do("GET", "/x").body(), "served");
  }
  EXPECT_TRUE(server.Shutdown(Clock::now() + 10s).ok());
  EXPECT_FALSE(Client(server.Port()).connected()) << "still accepting after Shutdown";

  Server closed("127.0.0.1:0", RouterHandler(router));
  ASSERT_TRUE(closed.Listen().ok());
  EXPECT_TRUE(closed.Shutdown(Clock::now() + 10s).ok());
  auto st = closed.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsServerClosed(st.error()));
}

TEST(ServerLifecycleTest, ListenErrors) {
  auto router = std::make_shared<Router>();
  Server first("127.0.0.1:0", RouterHandler(router));
  ASSERT_TRUE(first.Listen().ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    Server server(c.address, RouterHandler(router));
    auto st = server.ListenAndServe();
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

// The header is written by the server itself: each answer must reach the
// client byte for byte as HTTP/1.1 lays it out, fields in the order the
// handler set them and the server's own after them.
TEST_F(ServerTest, AnswersOnTheWire) {
  constexpr std::string_view kDate = "Mon, 02 Jan 2006 15:04:05 GMT";
  auto answer = [kDate](Status status, std::string reason, bool close) {
    return [=](const Request& req, Reply reply) {
      Response res{status, req.version()};
      if (!reason.empty()) res.reason(reason);
      res.set(Field::content_type, "text/plain");
      res.set("X-Second", "2");
      res.set(Field::date, kDate);
      if (close) res.keep_alive(false);
      res.body() = "body";
      reply(std::move(res));
    };
  };
  ASSERT_TRUE(router_->Handle("/wire/ok", answer(Status::ok, "", false)).ok());
  ASSERT_TRUE(router_->Handle("/wire/reason", answer(static_cast<Status>(299), "Fine Thanks", false)).ok());
  ASSERT_TRUE(router_->Handle("/wire/empty", answer(Status::no_content, "", false)).ok());
  ASSERT_TRUE(router_->Handle("/wire/close", answer(Status::ok, "", true)).ok());
  Start();

  const std::string fields = "Content-Type: text/plain\r\nX-Second: 2\r\nDate: " + std::string(kDate) + "\r\n";
  struct Case {
    std::string request;
    std::string wire;
  };
  const Case cases[] = {
      {"GET /wire/ok HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"GET /wire/reason HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 299 Fine Thanks\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"HEAD /wire/ok HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\n"},
      {"GET /wire/empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + fields + "\r\n"},
      {"GET /wire/ok HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"GET /wire/ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody"},
      {"GET /wire/close HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 4\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    boost::system::error_code ec;
    client.WriteRaw(c.request, ec);
    ASSERT_FALSE(ec) << c.request;
    // Whatever arrives until the answer is whole or the connection stays
    // quiet: more bytes than expected fail the comparison as surely as fewer.
    std::string got;
    const int fd = client.socket().native_handle();
    while (got.size() <= c.wire.size()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, got.size() == c.wire.size() ? 100 : 10000) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, c.wire) << c.request;
  }
}

}  // namespace
}  // namespace http

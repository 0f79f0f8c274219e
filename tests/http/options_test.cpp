// The options the handler constructor takes: TLS sessions under the same
// bounds as plain ones, extra headers on every answer, and an inherited
// listening socket.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "http/client.h"
#include "http/server.h"
#include "http/serving.h"
#include "tls_certs.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using testing::kCloseSlack;
using testing::kHangGuard;

// The certificates are made on the first call and then shared by the whole test process. SetUp
// looks for the openssl program before it makes its own call.
const tarvik_test::TestCerts& Certs() {
  static const tarvik_test::TestCerts certs;
  return certs;
}

// Hands out one fixed context and counts the connections that asked.
class FixedSource : public TlsContextSource {
 public:
  explicit FixedSource(std::shared_ptr<ssl::context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ssl::context> ForNewConnection() override {
    ++calls;
    return ctx_;
  }
  // Atomic because the server raises it from whatever thread takes the connection, while the test
  // thread reads it.
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<ssl::context> ctx_;
};

// Accepts TLS 1.2 and up. The file loaders are the throwing overloads, so a missing or mismatched
// certificate stops the test here instead of showing up later as a failed handshake.
std::shared_ptr<ssl::context> ServerContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain_file(Certs().Path("rsa.crt"));
  ctx->use_private_key_file(Certs().Path("rsa.key"), ssl::context::pem);
  return ctx;
}

// A blocking TLS client that verifies the server against the test CA.
class TlsClient {
 public:
  // Connects and shakes hands before returning. A failure of either is left in ec rather than
  // thrown, so a test must check ec before it uses the client.
  explicit TlsClient(unsigned short port) : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.load_verify_file(Certs().Path("ca.crt"));
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (!ec) stream_.handshake(ssl::stream_base::client, ec);
  }

  // Sends one HTTP/1.1 request and blocks for its answer. On failure the Response is a default
  // one, which looks like an empty answer; ec tells the two apart.
  Response Do(std::string_view method, std::string_view target) {
    Request req{boost::beast::http::string_to_verb(method), target, 11};
    req.set(Field::host, "localhost");
    boost::beast::http::write(stream_, req, ec);
    if (ec) return {};
    return Read(method == "HEAD");
  }

  // Takes exactly one answer off the connection. Bytes read past its end stay in buffer_ for the
  // next call, which is what lets two pipelined answers be read one after the other.
  Response Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 << 20);
    // An answer to HEAD announces a body length but sends no body. Without the skip, the read of
    // HEAD /big would wait for 204800 bytes that never come.
    if (head) parser.skip(true);
    boost::beast::http::read(stream_, buffer_, parser, ec);
    if (ec) return {};
    return parser.release();
  }

  ssl::stream<tcp::socket>& stream() { return stream_; }
  // Overwritten by each connect, handshake, write and read, so it holds the outcome of the last
  // one alone.
  boost::system::error_code ec;

  // Sends the closing alert without waiting for the server's (a blocking
  // shutdown would wait for it).
  void SendCloseNotify() {
    stream_.async_shutdown([](const boost::system::error_code&) {});
    // The shutdown first writes the alert, then waits to read the server's. Running the context is
    // what sends it; after 300 ms the wait is abandoned, and closing the socket ends it.
    ioc_.run_for(300ms);
  }

 private:
  // The order matters: stream_ is built from ioc_ and ctx_ and must be destroyed before them.
  boost::asio::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
};

class OptionsTest : public testing::ServingTest {
 protected:
  void SetUp() override {
    if (!tarvik_test::HaveProgram("openssl")) TARVIK_SKIP_MISSING("openssl not found (package openssl)");
    ASSERT_TRUE(Certs().ok()) << "could not make the test certificates";
  }

  // Answers /park by parking, /big with 200 KiB, /mine with its own
  // X-Extra, anything else with its target.
  Handler Routes() {
    // The handler captures the fixture for its parking_, so it must not be called once the fixture
    // is gone.
    return [this](const Request& req, Reply reply) {
      if (req.target() == "/park") return parking_.handler()(req, std::move(reply));
      Response res{Status::ok, req.version()};
      if (req.target() == "/big") {
        res.body() = std::string(200 << 10, 'b');
      } else {
        res.body() = std::string(req.target());
      }
      // The same name is also among the server's configured headers in some tests; the value set
      // here has to win.
      if (req.target() == "/mine") res.set("X-Extra", "handler's");
      reply(std::move(res));
    };
  }

  // Port 0 lets the kernel pick a free port, so the tests connect to port_ rather than to a fixed
  // number.
  void Start(ServerOptions options) {
    StartServing(std::make_unique<Server>("127.0.0.1:0", Routes(), std::move(options)));
  }
};

// Reads until the server closes; the bytes it sent.
std::string ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

TEST_F(OptionsTest, TlsKeepsAliveAndAddsHeaders) {
  auto source = std::make_shared<FixedSource>(ServerContext());
  ServerOptions options;
  options.tls = source;
  options.headers = {{"X-Extra", "server's"}, {"Strict-Transport-Security", "max-age=1"}};
  Start(options);

  TlsClient client(port_);
  ASSERT_FALSE(client.ec) << client.ec.message();
  // /a comes again at the end to show that the connection still works after a large answer and one
  // with an overridden header.
  for (std::string_view target : {"/a", "/big", "/mine", "/a"}) {
    Response res = client.Do("GET", target);
    ASSERT_FALSE(client.ec) << target << ": " << client.ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res.body().size(), target == "/big" ? std::size_t{200 << 10} : target.size()) << target;
    EXPECT_EQ(res["X-Extra"], target == "/mine" ? "handler's" : "server's") << target;
    EXPECT_EQ(res["Strict-Transport-Security"], "max-age=1");
  }
  // Two requests in one TLS write: the second is already read (and
  // decrypted) when the first is answered, so it must not wait on the socket.
  boost::asio::write(client.stream(),
                     boost::asio::buffer(std::string_view("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                                          "GET /p2 HTTP/1.1\r\nHost: x\r\n\r\n")),
                     client.ec);
  ASSERT_FALSE(client.ec);
  for (std::string_view want : {"/p1", "/p2"}) {
    Response res = client.Read();
    EXPECT_EQ(res.body(), want) << client.ec.message();
  }
  Response head = client.Do("HEAD", "/big");
  ASSERT_FALSE(client.ec) << client.ec.message();
  EXPECT_EQ(head[Field::content_length], std::to_string(200 << 10));
  // By now the connection has carried seven requests: four in the loop, two pipelined and one
  // HEAD. A count of 7 would mean one call per request.
  EXPECT_EQ(source->calls, 1) << "the context is asked once per connection, not per request";

  // An idle TLS connection does not hold up the shutdown.
  EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).ok());
  ASSERT_EQ(serving_.wait_for(kHangGuard), std::future_status::ready);
  // Either the write or the read may be the first to notice the close; Do leaves the error in ec
  // in both cases.
  client.Do("GET", "/a");
  EXPECT_TRUE(client.ec) << "the connection should be closed";
}

TEST_F(OptionsTest, PlainHttpOnTlsPortIsToldInClear) {
  ServerOptions options;
  options.tls = std::make_shared<FixedSource>(ServerContext());
  options.headers = {{"X-Extra", "server's"}};
  Start(options);
  testing::Client raw(port_);
  ASSERT_TRUE(raw.connected());
  boost::system::error_code ec;
  raw.WriteRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", ec);
  ASSERT_FALSE(ec);
  const std::string answer = ReadToEnd(raw.socket());  // ends: the server closed
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Extra: server's\r\n"), std::string::npos) << answer;
}

// The handshake must be over within the request bound, counted from the
// accept; once it is, the connection waits for requests under the idle
// bound like any other.
TEST_F(OptionsTest, HandshakeHasTheRequestBound) {
  ServerOptions options;
  options.tls = std::make_shared<FixedSource>(ServerContext());
  // The two bounds are far apart so that the test can tell which one applies: a stalled handshake
  // must end by the short one, and a finished one must outlive it.
  options.bounds.requestRead = 300ms;
  options.bounds.idle = 20s;
  Start(options);
  struct Case {
    const char* name;
    std::string sent;
  };
  // The length is given because the last byte is a zero, at which a plain C string would end.
  const Case cases[] = {{"nothing", ""}, {"a handshake record's first bytes", std::string("\x16\x03\x01\x00", 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Client raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto start = Clock::now();
    boost::system::error_code ec;
    if (!c.sent.empty()) raw.WriteRaw(c.sent, ec);
    EXPECT_TRUE(raw.ClosedWithin(kCloseSlack));
    // The server counts from its accept, which may come shortly before start is taken, so 50 ms
    // less than the 300 ms bound is allowed.
    EXPECT_GE(Clock::now() - start, 250ms) << "closed before its bound";
  }

  TlsClient done(port_);
  ASSERT_FALSE(done.ec) << done.ec.message();
  std::this_thread::sleep_for(900ms);  // three request bounds, well inside the idle one
  EXPECT_EQ(done.Do("GET", "/after").body(), "/after") << done.ec.message();
}

TEST_F(OptionsTest, ClientGoneOverTls) {
  ServerOptions options;
  options.tls = std::make_shared<FixedSource>(ServerContext());
  Start(options);
  // Writes the request without reading an answer, since /park gives none until the test replies.
  auto send = [](TlsClient& c) {
    Request req{boost::beast::http::verb::get, "/park", 11};
    req.set(Field::host, "x");
    boost::beast::http::write(c.stream(), req, c.ec);
    return !c.ec;
  };
  // This client stays connected throughout. It shows that the departures below are reported on
  // their own connections and not on this one.
  TlsClient waiting(port_);
  ASSERT_TRUE(send(waiting));
  auto stays = parking_.Take();
  ASSERT_TRUE(stays);

  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify, then closed" : "closed without close_notify");
    TlsClient leaving(port_);
    ASSERT_TRUE(send(leaving));
    auto left = parking_.Take();
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->reply.ClientGone());
    if (notify) leaving.SendCloseNotify();
    // Closes the TCP socket underneath the TLS stream, so without the notify step the server sees
    // the connection end with no TLS alert before it.
    leaving.stream().next_layer().close();
    // The close reaches the server some time after this thread makes it, so the state is polled up
    // to a limit instead of being checked once.
    const auto until = Clock::now() + kHangGuard;
    while (!left->reply.ClientGone() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(left->reply.ClientGone());
  }
  EXPECT_FALSE(stays->reply.ClientGone());
  Response res{Status::ok, 11};
  res.body() = "late";
  stays->reply(std::move(res));
  boost::beast::flat_buffer buffer;
  Response got;
  boost::beast::http::read(waiting.stream(), buffer, got, waiting.ec);
  EXPECT_EQ(got.body(), "late") << waiting.ec.message();
}

TEST_F(OptionsTest, HeadersOnEveryPlainAnswer) {
  ServerOptions options;
  options.headers = {{"X-Extra", "server's"}, {"X-Frame-Options", "deny"}};
  Start(options);
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    const char* extra;
  };
  const Case cases[] = {
      {"handler", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, "server's"},
      {"handler sets its own", "GET /mine HTTP/1.1\r\nHost: x\r\n\r\n", 200, "handler's"},
      {"bad request", "NOT HTTP\r\n\r\n", 400, "server's"},
      {"header too large", "GET /a HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'x') + "\r\n\r\n", 431, "server's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Client client(port_);
    boost::system::error_code ec;
    // The write error is not checked: the server may refuse the oversized header and close before
    // it has read all of it. What counts is the answer read next.
    client.WriteRaw(c.request, ec);
    Response res = client.Read(false, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res["X-Extra"], c.extra);
    EXPECT_EQ(res["X-Frame-Options"], "deny");
  }
}

// An owned descriptor for the sockets the tests hand over.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The port in host byte order, or 0 if the socket cannot be queried.
unsigned short BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The port in addr stays 0, so the kernel picks one. If bind or listen fails, the result holds -1
// and s closes the socket on the way out.
Fd LoopbackSocket(int type, bool listen) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd(-1);
  if (listen && ::listen(s.fd, 16) != 0) return Fd(-1);
  return s;
}

TEST_F(OptionsTest, AdoptsAnInheritedListeningSocket) {
  Fd listener = LoopbackSocket(SOCK_STREAM, true);
  ASSERT_GE(listener.fd, 0);
  const unsigned short port = BoundPort(listener.fd);
  ServerOptions options;
  options.listenFd = listener.fd;
  // The address is never bound: it would fail if it were.
  server_ = std::make_unique<Server>("256.0.0.1:1", Routes(), options);
  auto st = server_->Listen();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Must follow the check that Listen succeeded: until then the descriptor is still the test's to
  // close, and afterwards keeping it here would close it a second time.
  listener.fd = -1;  // the server's now
  EXPECT_EQ(server_->Port(), port);
  // Listen has already been called above, so only the blocking Serve goes to another thread.
  serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  testing::Client client(port);
  EXPECT_EQ(client.Do("GET", "/inherited").body(), "/inherited");
}

// Each descriptor fails a different check, and the error must name both the configured address and
// the descriptor's number, which is known only at run time.
TEST_F(OptionsTest, RefusesASocketThatDoesNotListen) {
  Fd bound = LoopbackSocket(SOCK_STREAM, false);
  Fd datagram = LoopbackSocket(SOCK_DGRAM, false);
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    int fd;
    const char* error;
  };
  const Case cases[] = {
      {"bound, not listening", bound.fd, "not listening"},
      {"datagram", datagram.fd, "not a stream socket"},
      {"not a socket", file.fd, "socket operation on non-socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    ServerOptions options;
    options.listenFd = c.fd;
    Server server("127.0.0.1:0", Routes(), options);
    auto st = server.Listen();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), fmt::format("listen tcp 127.0.0.1:0: inherited socket {}: {}", c.fd, c.error));
    EXPECT_EQ(server.Port(), 0);
    // F_GETFD fails on a closed descriptor, so this shows that Listen left it open. The Fd objects
    // above close all three when the test ends.
    EXPECT_NE(::fcntl(c.fd, F_GETFD), -1) << "a refused descriptor stays the caller's";
  }
}

}  // namespace
}  // namespace http

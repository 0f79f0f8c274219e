// What the server takes of a request's header: each field up to 65,533 bytes
// (name or value, trailers too), the whole header up to 1 MiB. Beyond either
// the answer is 431 at once and the connection closes, over TLS as in the
// clear; nothing stays open after the client has gone, and nothing is written
// to standard error for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "http/serving.h"
#include "http/stderr_capture.h"
#include "tls_certs.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kHangGuard;
using testing::StderrCapture;
using Clock = std::chrono::steady_clock;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// The longest field the server takes.
constexpr std::size_t kField = 65533;
// Well past the time any of these answers takes: a refused request that gets
// no answer is closed by this bound instead, and the test sees it.
constexpr std::chrono::seconds kRequestBound{60};

std::string RequestWith(const std::string& fields) { return "GET /x HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; }

long OpenDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

const tarvik_test::TestCerts& Certs() {
  static const tarvik_test::TestCerts certs;
  return certs;
}

class OneContext : public TlsContextSource {
 public:
  std::shared_ptr<ssl::context> ForNewConnection() override { return ctx_; }

 private:
  std::shared_ptr<ssl::context> ctx_ = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(Certs().Path("rsa.crt"));
    ctx->use_private_key_file(Certs().Path("rsa.key"), ssl::context::pem);
    return ctx;
  }();
};

class HeaderLimitsTest : public testing::ServingTest {
 protected:
  void Start(std::shared_ptr<TlsContextSource> tls = nullptr) {
    ServerOptions options;
    options.bounds.requestRead = kRequestBound;
    options.tls = std::move(tls);
    StartServing(std::make_unique<Server>(
        "127.0.0.1:0",
        [](const Request& req, Reply reply) {
          Response res{Status::ok, req.version()};
          res.body() = "fields " + std::to_string(std::distance(req.begin(), req.end()));
          reply(std::move(res));
        },
        options));
  }
};

struct LimitCase {
  std::string name;
  std::string request;
  unsigned status;
};

std::vector<LimitCase> LimitCases() {
  const std::string atLimit(kField, 'v');
  const std::string overLimit(kField + 1, 'v');
  std::string manySmall;
  for (int i = 0; manySmall.size() <= (1 << 20); ++i) manySmall += "X-" + std::to_string(i) + ": " + atLimit + "\r\n";
  return {
      {"a field at the limit", RequestWith("X-Big: " + atLimit + "\r\n"), 200},
      {"fields at the limit, 196 KiB of header",
       RequestWith("A: " + atLimit + "\r\nB: " + atLimit + "\r\nC: " + atLimit + "\r\n"), 200},
      {"a name at the limit", RequestWith(std::string(kField, 'n') + ": v\r\n"), 200},
      {"a value a byte over", RequestWith("X-Big: " + overLimit + "\r\n"), 431},
      {"a 64 KiB credential", RequestWith("Authorization: Basic " + std::string(64 << 10, 'A') + "\r\n"), 431},
      {"a name a byte over", RequestWith(std::string(kField + 1, 'n') + ": v\r\n"), 431},
      {"a trailer over",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + overLimit + "\r\n\r\n",
       431},
      {"fields at the limit past 1 MiB in all", RequestWith(manySmall), 431},
  };
}

// Runs each case on a fresh connection of the client the test gives.
template <class Connect>
void RunCases(Connect connect) {
  for (const auto& c : LimitCases()) {
    auto client = connect();
    ASSERT_TRUE(client->Connected()) << c.name;
    const auto start = Clock::now();
    client->Write(c.request);  // a refused request may not be read to its end
    boost::system::error_code ec;
    Response res = client->Read(ec);
    ASSERT_FALSE(ec) << c.name << ": no answer (" << ec.message() << ") after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms";
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(res.body(), "431 Request Header Fields Too Large\n") << c.name;
      EXPECT_FALSE(res.keep_alive()) << c.name;
      EXPECT_TRUE(client->Closed()) << c.name;
    }
  }
}

class PlainClient {
 public:
  explicit PlainClient(unsigned short port) : client_(port) {}
  bool Connected() const { return client_.connected(); }
  void Write(const std::string& bytes) {
    boost::system::error_code ignored;
    client_.WriteRaw(bytes, ignored);
  }
  Response Read(boost::system::error_code& ec) { return client_.Read(false, ec); }
  bool Closed() { return client_.ClosedWithin(kHangGuard); }

 private:
  Client client_;
};

class TlsClient {
 public:
  explicit TlsClient(unsigned short port) : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_) {
    stream_.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec_);
    if (!ec_) stream_.handshake(ssl::stream_base::client, ec_);
  }
  bool Connected() const { return !ec_; }
  void Write(const std::string& bytes) {
    boost::system::error_code ignored;
    boost::asio::write(stream_, boost::asio::buffer(bytes), ignored);
  }
  Response Read(boost::system::error_code& ec) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    boost::beast::http::read(stream_, buffer_, parser, ec);
    return ec ? Response{} : parser.release();
  }
  bool Closed() {
    char byte;
    boost::system::error_code ec;
    stream_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code ec_;
};

TEST_F(HeaderLimitsTest, EachFieldAndTheWholeHeaderHaveALimitAnswered431) {
  Start();
  RunCases([this] { return std::make_unique<PlainClient>(port_); });
}

TEST_F(HeaderLimitsTest, OverTlsTheSame) {
  if (!tarvik_test::HaveProgram("openssl")) TARVIK_SKIP_MISSING("openssl not found (package openssl)");
  ASSERT_TRUE(Certs().ok()) << "could not make the test certificates";
  Start(std::make_shared<OneContext>());
  RunCases([this] { return std::make_unique<TlsClient>(port_); });
}

// Clients that send a field over the limit and leave at once: each
// connection closes as soon as its client has gone, long before the request
// bound, and the server says nothing about any of them.
TEST_F(HeaderLimitsTest, NothingHeldAfterTheClientLeavesAndNothingWritten) {
  Start();
  StderrCapture captured;  // holds a descriptor of its own
  const long settled = OpenDescriptors();
  {
    Client warm(port_);  // closed by both sides too before the end
    ASSERT_EQ(warm.Do("GET", "/").result_int(), 200u);
  }
  constexpr int kClients = 100;
  const std::string request = RequestWith("Authorization: Basic " + std::string(64 << 10, 'A') + "\r\n");
  for (int i = 0; i < kClients; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    boost::system::error_code ignored;
    c.WriteRaw(request, ignored);
  }
  const auto start = Clock::now();
  long open = OpenDescriptors();
  while (open > settled && Clock::now() - start < kHangGuard) {
    std::this_thread::sleep_for(20ms);
    open = OpenDescriptors();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The server still serves.
  Client after(port_);
  EXPECT_EQ(after.Do("GET", "/").result_int(), 200u);
  const std::string diagnostics = captured.Restore();
  EXPECT_LE(open, settled) << open - settled << " descriptors still held " << ms << " ms after " << kClients
                           << " clients left";
  EXPECT_EQ(diagnostics, "") << "written to standard error for " << kClients << " requests";
}

}  // namespace
}  // namespace http

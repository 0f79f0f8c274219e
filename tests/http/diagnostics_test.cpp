// The lines the server writes to standard error that clients can cause as
// often as they like (a failed TLS handshake, a handler that fails on their
// request): at most one a second of each kind, each with the count of its
// kind since the server started.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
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
using testing::StderrCapture;
using Clock = std::chrono::steady_clock;
namespace ssl = boost::asio::ssl;

constexpr int kClients = 50;

const tarvik_test::TestCerts& Certs() {
  static const tarvik_test::TestCerts certs;
  return certs;
}

class OneContext : public TlsContextSource {
 public:
  std::shared_ptr<ssl::context> ForNewConnection() override {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(Certs().Path("rsa.crt"));
    ctx->use_private_key_file(Certs().Path("rsa.key"), ssl::context::pem);
    return ctx;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// No more lines than one to begin with and one for each second since; the
// first counts one event, the last no more than all of them.
void ExpectLimited(const std::string& text, Clock::duration took, const std::string& kind, const std::string& what) {
  const auto lines = Lines(text);
  ASSERT_FALSE(lines.empty()) << "no line at all for " << kind;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_LE(lines.size(), static_cast<std::size_t>(1 + seconds)) << text;
  const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + what + " \\((\\d+) " + kind + " since start\\)");
  std::smatch m;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    const int count = std::stoi(m[1]);
    if (i == 0) {
      EXPECT_EQ(count, 1) << lines[i];
    }
    EXPECT_LE(count, kClients) << lines[i];
  }
}

TEST(DiagnosticsTest, FailedTlsHandshakesAtMostALineASecond) {
  if (!tarvik_test::HaveProgram("openssl")) TARVIK_SKIP_MISSING("openssl not found (package openssl)");
  ASSERT_TRUE(Certs().ok()) << "could not make the test certificates";
  ServerOptions options;
  options.tls = std::make_shared<OneContext>();
  Server server("127.0.0.1:0", nullptr, options);
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&server] { (void)server.Serve(); });
  StderrCapture captured;
  const auto start = Clock::now();
  // A handshake record that is no handshake: the server gives up on each.
  const std::string junk = "\x16\x03\x01\x00\x05" + std::string(5, '\xff');
  for (int i = 0; i < kClients; ++i) {
    Client c(server.Port());
    boost::system::error_code ec;
    c.WriteRaw(junk, ec);
    // The server's alert, then the end.
    char buf[256];
    while (!ec && ::poll(std::array{pollfd{c.socket().native_handle(), POLLIN, 0}}.data(), 1,
                         static_cast<int>(std::chrono::milliseconds(testing::kHangGuard).count())) == 1) {
      c.socket().read_some(boost::asio::buffer(buf), ec);
    }
    EXPECT_TRUE(ec) << "client " << i << ": not closed";
  }
  const auto took = Clock::now() - start;
  (void)server.Shutdown(Clock::now() + 5s);
  serving.join();
  ExpectLimited(captured.Restore(), took, "TLS handshake errors",
                "http: TLS handshake error from 127\\.0\\.0\\.1:\\d+: .+");
}

TEST(DiagnosticsTest, FailingHandlersAtMostALineASecond) {
  Server server("127.0.0.1:0", [](const Request&, Reply) { throw std::runtime_error("no luck"); });
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&server] { (void)server.Serve(); });
  StderrCapture captured;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    Client c(server.Port());
    boost::system::error_code ec;
    c.Do("GET", "/", ec);
    EXPECT_TRUE(ec) << "client " << i << ": answered";
  }
  const auto took = Clock::now() - start;
  (void)server.Shutdown(Clock::now() + 5s);
  serving.join();
  ExpectLimited(captured.Restore(), took, "handler failures",
                "http: handler failed serving 127\\.0\\.0\\.1:\\d+: no luck");
}

}  // namespace
}  // namespace http

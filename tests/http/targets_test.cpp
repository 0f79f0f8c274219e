// Request targets in absolute form, as a proxy sends them, through the real
// server: the scheme is case-insensitive, so each is routed by its path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "http/serving.h"

namespace http {
namespace {

using testing::Client;

class TargetsTest : public testing::ServingTest {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(router
                    ->Handle("/metrics",
                             [](const Request& req, Reply reply) {
                               Response res{Status::ok, req.version()};
                               res.body() = "metrics";
                               reply(std::move(res));
                             })
                    .ok());
    StartServing(std::make_unique<Server>(
        "127.0.0.1:0", [router](const Request& req, Reply reply) { router->Serve(req, std::move(reply)); },
        ServerOptions{}));
  }
};

TEST_F(TargetsTest, AbsoluteFormIsRoutedWhateverTheSchemesCase) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string scheme;
    std::string path;
    unsigned status;
    std::string want;  // the body, or the Location of a redirect
  };
  const Case cases[] = {
      {"http", "/metrics", 200, "metrics"},
      {"HTTP", "/metrics", 200, "metrics"},
      {"Http", "/metrics?x=1", 200, "metrics"},
      {"HTTPS", "/metrics", 200, "metrics"},
      // Cleaned as any path is: the redirect names the path alone.
      {"HTTP", "//metrics", 301, "/metrics"},
  };
  for (const auto& c : cases) {
    const std::string target = c.scheme + "://" + authority + c.path;
    Client client(port_);
    ASSERT_TRUE(client.connected());
    boost::system::error_code ec;
    client.WriteRaw("GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << target << ": " << ec.message();
    Response res = client.Read(false, ec);
    ASSERT_FALSE(ec) << target << ": " << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << target;
    if (c.status == 301) {
      EXPECT_EQ(res[Field::location], c.want) << target;
    } else {
      EXPECT_EQ(res.body(), c.want) << target;
    }
  }
}

}  // namespace
}  // namespace http

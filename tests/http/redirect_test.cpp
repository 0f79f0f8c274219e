// The router's redirects lead only to a local path: never to one a browser
// reads as another host ("//host", or "/\host", as it takes a backslash for a
// slash), and a target too long to be named in a Location field gets 414.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace http {
namespace {

Handler Named(std::string name) {
  return [name](const Request& req, Reply reply) {
    Response res{Status::ok, req.version()};
    res.body() = name;
    reply(std::move(res));
  };
}

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern : {"/metrics", "/", "/api/"}) ASSERT_TRUE(router_.Handle(pattern, Named(pattern)).ok());
  }

  Response Serve(std::string_view target, std::string_view method = "GET") {
    Request req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(Field::host, "example.org");
    std::optional<Response> got;
    EXPECT_NO_THROW(router_.Serve(req, [&](Response&& res) { got = std::move(res); })) << target;
    EXPECT_TRUE(got.has_value()) << target << ": no answer";
    return got ? std::move(*got) : Response{};
  }

  Router router_;
};

TEST_F(RedirectTest, BackslashesStayInThePath) {
  struct Case {
    std::string_view target;
    std::string_view location;
  };
  const Case cases[] = {
      {"//\\evil.example", "/%5Cevil.example"},
      {"/.//\\evil.example/", "/%5Cevil.example/"},
      {"/./\\evil.example", "/%5Cevil.example"},
      {"///\\\\evil.example", "/%5C%5Cevil.example"},
      {"/a/..//\\evil.example?next=\\x", "/%5Cevil.example?next=\\x"},  // a query names no host
      {"http://example.org//\\evil.example", "/%5Cevil.example"},
      {"/metrics//x\\y", "/metrics/x%5Cy"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.target);
    ASSERT_EQ(res.result_int(), 301u) << c.target;
    const std::string location(res[Field::location]);
    EXPECT_EQ(location, c.location) << c.target;
    EXPECT_TRUE(location.starts_with('/') && !location.starts_with("//")) << location;
    EXPECT_EQ(location.substr(0, location.find('?')).find('\\'), std::string::npos) << location;
    EXPECT_EQ(res.body(), "<a href=\"" + location + "\">Moved Permanently</a>.\n\n") << c.target;
    // Followed, it lands: no second redirect.
    EXPECT_EQ(Serve(location).result_int(), 200u) << location;
  }
}

// "//" and 70,000 bytes: cleaned, still longer than a Location field holds.
// The same length needing no redirect is served.
TEST_F(RedirectTest, ATargetTooLongToRedirectTo) {
  const std::string tail(70000, 'a');
  Response res = Serve("//" + tail);
  EXPECT_EQ(res.result_int(), 414u);
  EXPECT_EQ(res.body(), "414 URI Too Long\n");
  EXPECT_EQ(res.find(Field::location), res.end());
  EXPECT_EQ(Serve("/" + tail).body(), "/");
  // Just short enough, it is redirected as any other.
  const std::string longest(65533 - 1, 'a');
  EXPECT_EQ(Serve("//" + longest).result_int(), 301u);
}

}  // namespace
}  // namespace http

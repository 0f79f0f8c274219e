/*
 * Checks path cleaning, listen-address splitting and request routing with tables of inputs and
 * exact expected results, all in memory without a socket. Handlers built by Named answer with
 * their own pattern, so a response body tells which registration won. The RouterTest fixture
 * registers one set of overlapping patterns, and its Serve helper turns a method, target and host
 * into a request and hands back the single reply. The last tests build their own Router, because
 * they need a route table without a catch-all or one that refuses entries.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/address.h"

namespace http {
namespace {

// A trailing slash survives only where the input itself ends in one: "/a/b/../" gives "/a/", but
// "/a/b/.." and "/a/." both give "/a". A ".." at the root is dropped rather than refused, and
// names such as "..." or "..b" are ordinary segments.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"abc", "/abc"},
      {"//metrics", "/metrics"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/../../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/", "/a/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "path " << c.in;
    // The result must be a fixed point, so a path that has been cleaned once needs no further
    // cleaning.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want) << "cleaning is not stable for " << c.in;
  }
}

TEST(SplitListenAddressTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view host;
    unsigned short port;
    std::string_view error;  // empty when the address is valid
  };
  // The port limits are tested on both sides: 65535 is accepted and 65536 refused. An empty port
  // after the colon counts as 0, an empty host is valid, and an IPv6 host needs brackets, which
  // are stripped from the result.
  const Case cases[] = {
      {"127.0.0.1:9063", "127.0.0.1", 9063, ""},
      {":9063", "", 9063, ""},
      {"[::1]:80", "::1", 80, ""},
      {"localhost:0", "localhost", 0, ""},
      {"127.0.0.1:", "127.0.0.1", 0, ""},
      {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
      {"127.0.0.1:99999", "", 0, "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:65536", "", 0, "listen tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "", 0, "listen tcp: address 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:http", "", 0, "listen tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1", "", 0, "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "", 0, "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]", "", 0, "listen tcp: address [::1]: missing port in address"},
      {"[::1:80", "", 0, "listen tcp: address [::1:80: missing ']' in address"},
      {"a]b:80", "", 0, "listen tcp: address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitListenAddress(c.in);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the lines below dereference the result, which holds no
      // address after an error.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Each handler answers with its own name, so a reply shows who served it.
Handler Named(std::string name) {
  // The name is captured by value because the handler runs long after Named has returned.
  return [name](const Request& req, Reply reply) {
    Response res{Status::ok, req.version()};
    res.body() = name;
    reply(std::move(res));
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The patterns overlap on purpose: "/" would take any path, "/api/" contains "/api/v1/", and
    // "example.com/" competes with all of them for one host.
    for (const char* pattern : {"/metrics", "/", "/favicon.ico", "/api/", "/api/v1/", "example.com/"}) {
      ASSERT_TRUE(router_.Handle(pattern, Named(pattern)).ok());
    }
  }

  Response Serve(std::string_view method, std::string_view target, std::string_view host = "") {
    Request req;
    req.method_string(method);
    req.target(target);
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    req.version(11);
    // An empty host leaves the field out altogether, which differs from sending it empty.
    if (!host.empty()) req.set(Field::host, host);
    int calls = 0;
    Response got;
    // The callback captures locals by reference and its result is read right after the call, so
    // this helper works only with handlers that reply before Serve returns.
    router_.Serve(req, [&](Response&& res) {
      ++calls;
      got = std::move(res);
    });
    // Catches both a lost reply and a double one; without a reply, the caller would get a
    // default-constructed Response.
    EXPECT_EQ(calls, 1) << method << " " << target;
    return got;
  }

  Router router_;
};

TEST_F(RouterTest, MatchesAndRedirects) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view host;
    unsigned status;
    std::string_view want;  // the handler's name, or the Location of a redirect
  };
  // A host match outranks path length: "/metrics" for example.com goes to "example.com/", not to
  // the exact "/metrics". The port in the Host field is ignored, and the host in an absolute
  // target overrides that field. "//api" reaches "/api/" in one redirect, with cleaning and the
  // added slash combined.
  const Case cases[] = {
      // Exact patterns match the identical path with any query and any method.
      {"GET", "/metrics", "", 200, "/metrics"},
      {"GET", "/metrics?x=1&y", "", 200, "/metrics"},
      {"POST", "/metrics", "", 200, "/metrics"},
      {"PURGE", "/metrics", "", 200, "/metrics"},
      {"HEAD", "/favicon.ico", "", 200, "/favicon.ico"},
      // Nothing beneath an exact pattern: the catch-all takes it.
      {"GET", "/metrics/", "", 200, "/"},
      {"GET", "/metrics/x", "", 200, "/"},
      {"GET", "/metricsx", "", 200, "/"},
      // Longest prefix wins.
      {"GET", "/api/", "", 200, "/api/"},
      {"GET", "/api/v2", "", 200, "/api/"},
      {"GET", "/api/v1/x", "", 200, "/api/v1/"},
      // Cleaning redirects, keeping the query.
      {"GET", "//metrics", "", 301, "/metrics"},
      {"GET", "/a/../metrics?q=1", "", 301, "/metrics?q=1"},
      {"GET", "/./metrics", "", 301, "/metrics"},
      {"POST", "/x//y/", "", 301, "/x/y/"},
      {"GET", "/api//v1/", "", 301, "/api/v1/"},
      // A prefix pattern also claims its path without the slash.
      {"GET", "/api", "", 301, "/api/"},
      {"GET", "/api?x=y", "", 301, "/api/?x=y"},
      {"GET", "/api/v1", "", 301, "/api/v1/"},
      {"GET", "//api", "", 301, "/api/"},
      // Host-qualified patterns come first for their host only.
      {"GET", "/metrics", "example.com", 200, "example.com/"},
      {"GET", "/", "example.com:9063", 200, "example.com/"},
      {"GET", "/metrics", "other.org", 200, "/metrics"},
      {"GET", "http://example.com/metrics", "other.org", 200, "example.com/"},
      {"GET", "http://other.org/metrics", "", 200, "/metrics"},
      // CONNECT is matched as it stands.
      {"CONNECT", "/a/../metrics", "", 200, "/"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target, c.host);
    ASSERT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    if (c.status == 301) {
      EXPECT_EQ(res[Field::location], c.want) << c.target;
    } else {
      EXPECT_EQ(res.body(), c.want) << c.method << " " << c.target << " host " << c.host;
    }
  }
}

TEST_F(RouterTest, RefusedTargets) {
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
  };
  const Case cases[] = {
      {"OPTIONS", "*", 400},
      {"GET", "*", 400},
      {"GET", "metrics", 400},
      {"CONNECT", "example.com:443", 404},
  };
  for (const auto& c : cases) {
    // example.org has no pattern of its own, so any handler reached through a path would be the
    // catch-all, whose body is "/".
    Response res = Serve(c.method, c.target, "example.org");
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_NE(res.body(), "/") << "a handler ran for " << c.target;
  }
  // HTTP/1.1 connections persist by default, so this holds only if the response explicitly asks to
  // close.
  EXPECT_FALSE(Serve("OPTIONS", "*").keep_alive());
}

TEST_F(RouterTest, RedirectBody) {
  // The query has characters that are special in HTML. Location must carry them unchanged, while
  // the link in the body must escape them: "<b>" becomes "&lt;b&gt;" and each double quote
  // "&#34;".
  Response get = Serve("GET", "//metrics?a=<b>&c=\"d\"");
  EXPECT_EQ(get[Field::location], "/metrics?a=<b>&c=\"d\"");
  EXPECT_EQ(get[Field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/metrics?a=&lt;b&gt;&amp;c=&#34;d&#34;\">Moved Permanently</a>.\n\n");

  Response post = Serve("POST", "//metrics");
  EXPECT_EQ(post.result_int(), 301u);
  EXPECT_EQ(post.body(), "");
  // Looks for the field itself, since indexing would give an empty string for a missing field as
  // well as for an empty one.
  EXPECT_EQ(post.find(Field::content_type), post.end());
}

TEST(RouterNotFoundTest, NoRouteGivesPlain404) {
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", Named("m")).ok());
  Request req{boost::beast::http::verb::get, "/elsewhere", 11};
  // The optional separates "never answered" from a default Response, and the assertion below must
  // pass before it is dereferenced.
  std::optional<Response> got;
  router.Serve(req, [&](Response&& res) { got = std::move(res); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result(), Status::not_found);
  EXPECT_EQ(got->body(), "404 page not found\n");
  EXPECT_EQ((*got)[Field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ((*got)["X-Content-Type-Options"], "nosniff");
}

TEST(RouterHandleTest, RefusesBadRegistrations) {
  Router router;
  ASSERT_TRUE(router.Handle("/x", Named("x")).ok());
  struct Case {
    std::string pattern;
    Handler handler;
    std::string_view error;
  };
  // Each entry has one defect: "/y" is a free, valid pattern, so its refusal can come only from
  // the empty handler.
  const Case cases[] = {
      {"", Named("e"), "http: invalid pattern"},
      {"/x", Named("x2"), "http: multiple registrations for /x"},
      {"/y", Handler{}, "http: nil handler"},
  };
  for (const auto& c : cases) {
    auto st = router.Handle(c.pattern, c.handler);
    ASSERT_FALSE(st.ok()) << c.pattern;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // A refused registration leaves the first one in place.
  Request req{boost::beast::http::verb::get, "/x", 11};
  // Starts empty, so the comparison with "x" also fails if no reply arrives; "x2" would mean the
  // refused duplicate had replaced the first handler.
  std::string body;
  router.Serve(req, [&](Response&& res) { body = res.body(); });
  EXPECT_EQ(body, "x");
  // "/x/" is a pattern of its own beside "/x".
  EXPECT_TRUE(router.Handle("/x/", Named("x/")).ok());
}

}  // namespace
}  // namespace http

// Request targets and Host headers through path cleaning and route matching.
// Input: one byte choosing the method, then the target, optionally followed
// by a line feed and a Host header value. Requests go through the request
// parser first, so only what a client can actually send reaches the router.
#include "http/router.h"

#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// States what a cleaned path must satisfy for any input: rooted, no empty or dot segments, and
// unchanged by a second cleaning.
void CheckCleanPath(std::string_view in) {
  const std::string out = http::CleanPath(in);
  Check(!out.empty() && out.front() == '/');
  Check(out.find("//") == std::string::npos);
  Check(out.find("/./") == std::string::npos && out.find("/../") == std::string::npos);
  Check(!out.ends_with("/.") && !out.ends_with("/.."));
  Check(http::CleanPath(out) == out);
  // Apart from the root, a trailing slash survives exactly when the input had one: "/a//b/" must
  // give "/a/b/", and "/a//b" must give "/a/b". The root is exempt because "/a/.." ends up there
  // without a trailing slash.
  if (out != "/") Check(out.back() == '/' ? !in.empty() && in.back() == '/' : in.empty() || in.back() != '/');
}

const http::Router& TheRouter() {
  static const http::Router router = [] {
    http::Router r;
    // The patterns overlap on purpose of matching: exact paths, nested subtrees and one bound to a
    // host. Each handler answers with its own pattern.
    for (const char* pattern : {"/metrics", "/", "/favicon.ico", "/api/", "/api/v1/", "example.com/"}) {
      std::string name = pattern;
      auto st = r.Handle(pattern, [name](const http::Request& req, http::Reply reply) {
        http::Response res{http::Status::ok, req.version()};
        res.body() = name;
        reply(std::move(res));
      });
      Check(st.ok());
    }
    return r;
  }();
  return router;
}

// Builds the raw request text and runs it through the parser. Nothing is returned if the parser
// reports an error or the message is not complete after this single put.
std::optional<http::Request> Parse(std::string_view method, std::string_view target, std::string_view host) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // An empty host leaves the header out entirely, so requests without Host are covered as well.
  if (!host.empty()) raw.append("Host: ").append(host).append("\r\n");
  raw.append("\r\n");
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

http::Response Serve(const http::Request& req) {
  int calls = 0;
  http::Response got;
  TheRouter().Serve(req, [&](http::Response&& res) {
    ++calls;
    got = std::move(res);
  });
  // The reply must come exactly once and before Serve returns, because the callback writes to
  // locals of this function.
  Check(calls == 1);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT", "OPTIONS", "PURGE"};
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view target = input;
  std::string_view host;
  if (auto nl = input.find('\n'); nl != std::string_view::npos) {
    target = input.substr(0, nl);
    host = input.substr(nl + 1);
  }
  CheckCleanPath(target);

  std::optional<http::Request> req = Parse(method, target, host);
  if (!req) return 0;
  CheckCleanPath(http::PathOf(*req));
  http::Response res = Serve(*req);
  const unsigned code = res.result_int();
  Check(code == 200 || code == 301 || code == 400 || code == 404 || code == 414);
  if (code != 301) return 0;
  Check(method != "CONNECT");
  const std::string location(res[http::Field::location]);
  const http::TargetParts parts = http::SplitTarget(location);
  // A local path, which no browser can read as another host's: one slash,
  // and no backslash it would take for one (the query names no host).
  Check(location.starts_with('/') && !location.starts_with("//") && parts.path.find('\\') == std::string_view::npos);
  Check(!parts.absolute && http::CleanPath(parts.path) == parts.path);
  // One redirect always lands: following it never redirects again.
  std::optional<http::Request> again = Parse(method, location, host);
  Check(again.has_value());
  Check(Serve(*again).result_int() != 301);
  return 0;
}

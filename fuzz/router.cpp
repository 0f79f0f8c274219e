// Request targets and Host headers through path cleaning and route matching.
// Input: one byte choosing the method, then the target, optionally followed
// by a line feed and a Host header value.
#include "http/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckCleanPath(std::string_view in) {
  const std::string out = http::CleanPath(in);
  Check(!out.empty() && out.front() == '/');
  Check(out.find("//") == std::string::npos);
  Check(out.find("/./") == std::string::npos && out.find("/../") == std::string::npos);
  Check(!out.ends_with("/.") && !out.ends_with("/.."));
  Check(http::CleanPath(out) == out);
  if (out != "/") Check(out.back() == '/' ? !in.empty() && in.back() == '/' : in.empty() || in.back() != '/');
}

const http::Router& TheRouter() {
  static const http::Router router = [] {
    http::Router r;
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

http::Response Serve(boost::beast::http::verb method, std::string_view target, std::string_view host) {
  http::Request req;
  req.method(method);
  req.target(target);
  req.version(11);
  if (!host.empty()) req.set(http::Field::host, host);
  int calls = 0;
  http::Response got;
  TheRouter().Serve(req, [&](http::Response&& res) {
    ++calls;
    got = std::move(res);
  });
  Check(calls == 1);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using boost::beast::http::verb;
  static constexpr verb kMethods[] = {verb::get, verb::head, verb::post, verb::connect, verb::options};
  const verb method = kMethods[data[0] % std::size(kMethods)];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view target = input;
  std::string_view host;
  if (auto nl = input.find('\n'); nl != std::string_view::npos) {
    target = input.substr(0, nl);
    host = input.substr(nl + 1);
  }

  CheckCleanPath(target);
  CheckCleanPath(http::PathOf(http::Request{method, target, 11}));

  http::Response res = Serve(method, target, host);
  const unsigned code = res.result_int();
  Check(code == 200 || code == 301 || code == 400 || code == 404);
  if (code != 301) return 0;
  Check(method != verb::connect);
  const std::string location(res[http::Field::location]);
  const http::TargetParts parts = http::SplitTarget(location);
  Check(!parts.absolute && http::CleanPath(parts.path) == parts.path);
  // One redirect always lands: following it never redirects again.
  Check(Serve(method, location, host).result_int() != 301);
  return 0;
}

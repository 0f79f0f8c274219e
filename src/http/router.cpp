/*
 * Turns request targets into handler calls. Handle fills a list of patterns, and Serve takes each
 * request through splitting the target, cleaning the path and looking the result up in that list,
 * so matching outside CONNECT sees only cleaned paths. A path that cleaning changes, or that lacks
 * the final slash of a registered pattern, is answered with a redirect and reaches no handler.
 * Lookups read the list without a lock and hand out pointers into it, so registration must be over
 * before requests are served.
 */
#include "http/router.h"

#include <boost/beast/http/verb.hpp>
#include <string>
#include <utility>

namespace http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out = "/";
  out.reserve(path.size() + 1);
  const size_t n = path.size();
  size_t i = 0;
  // Outside the segment steps, out is either "/" alone or a path without a trailing slash. For
  // "/a//b/../c" it grows as "/a", "/a/b", back to "/a", then "/a/c".
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      size_t slash = out.rfind('/');
      // Drops the last segment: "/a/b" is cut at index 2 to "/a". When the only slash is the
      // leading one, that slash stays, so ".." cannot climb above the root.
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  // The loop drops the final slash, which matters here because it tells a prefix pattern from an
  // exact one. The root already ends in one.
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

namespace {

// The host part of a Host header or an absolute target's authority, without
// the port and without the brackets of an IPv6 literal.
std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // "[::1]:8080" gives "::1"; without a closing bracket the text is returned as it came.
    if (close != std::string_view::npos) return host.substr(1, close - 1);
    return host;
  }
  size_t colon = host.find(':');
  // Only a single colon is taken to set off a port: "example.com:8080" loses it, while a bare
  // "::1" has several and stays whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

// Both kinds of quote are escaped as well, since the text is placed inside a quoted attribute.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// The longest field value an answer can carry (the HTTP library's limit).
constexpr std::size_t kLongestFieldValue = 65535 - 2;

// A cleaned path always starts with one slash, but a browser takes a
// backslash for a slash: "/\evil.example" would lead it off-site as
// "//evil.example". Escaped, every backslash stays part of the path.
void AppendLocalPath(std::string& out, std::string_view path) {
  for (char c : path) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out.push_back(c);
    }
  }
}

// The query is carried over unchanged, and the length is checked after escaping, as each backslash
// grows to three characters.
Response Redirect(const Request& req, std::string_view path, const TargetParts& target) {
  std::string location;
  location.reserve(path.size() + 1 + target.query.size());
  AppendLocalPath(location, path);
  if (!target.query.empty()) {
    location.push_back('?');
    location.append(target.query);
  }
  // A target too long to be named in a Location field.
  if (location.size() > kLongestFieldValue) return PlainError(req, Status::uri_too_long, "414 URI Too Long");
  Response res{Status::moved_permanently, req.version()};
  // Only a GET shows a body; HEAD gets the same headers without it.
  if (req.method() == boost::beast::http::verb::get || req.method() == boost::beast::http::verb::head) {
    res.set(Field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"";
    AppendHtmlEscaped(res.body(), location);
    res.body() += "\">Moved Permanently</a>.\n\n";
  }
  res.set(Field::location, location);
  return res;
}

Response BadRequest(const Request& req) {
  Response res = PlainError(req, Status::bad_request, "400 Bad Request");
  res.keep_alive(false);
  return res;
}

}  // namespace

utils::Status Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return utils::Error("http: invalid pattern");
  if (!handler) return utils::Error("http: nil handler");
  if (exists(pattern)) return utils::Error("http: multiple registrations for " + pattern);
  // Lets lookups skip building a host key as long as no pattern needs one.
  if (pattern.front() != '/') hostPatterns_ = true;
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
  return {};
}

bool Router::exists(std::string_view pattern) const {
  for (const auto& r : routes_) {
    if (r.pattern == pattern) return true;
  }
  return false;
}

const Router::Route* Router::find(std::string_view key, bool hostQualified) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // Reading front and back is sound because Handle refuses empty patterns.
    if ((r.pattern.front() != '/') != hostQualified) continue;
    if (r.pattern.back() != '/') {
      // An exact match ends the search at once, whatever prefix was found before. Among prefixes,
      // "/a/b/" beats "/a/" for the key "/a/b/c" in either order of registration.
      if (key == r.pattern) return &r;
    } else if (key.starts_with(r.pattern) && (best == nullptr || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

const Router::Route* Router::match(std::string_view host, std::string_view path) const {
  if (hostPatterns_ && !host.empty()) {
    std::string key(host);
    key.append(path);
    if (const Route* r = find(key, true)) return r;
  }
  return find(path, false);
}

bool Router::needsSlash(std::string_view host, std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  std::string hostPath;
  if (hostPatterns_ && !host.empty()) {
    hostPath.assign(host);
    hostPath.append(path);
  }
  // An exact pattern for the path, plain or with the host, rules out the redirect, so "/a" and
  // "/a/" can be registered side by side.
  if (exists(path) || (!hostPath.empty() && exists(hostPath))) return false;
  std::string withSlash(path);
  withSlash.push_back('/');
  if (exists(withSlash)) return true;
  if (!hostPath.empty()) {
    hostPath.push_back('/');
    return exists(hostPath);
  }
  return false;
}

void Router::Serve(const Request& req, Reply reply) const {
  std::string_view rawTarget(req.target().data(), req.target().size());
  // A request for the whole server ("OPTIONS *") is not routed.
  if (rawTarget == "*") {
    Response res{Status::bad_request, req.version()};
    res.keep_alive(false);
    reply(std::move(res));
    return;
  }
  const TargetParts target = SplitTarget(rawTarget);
  std::string_view host;
  if (target.absolute) {
    host = HostWithoutPort(target.authority);
  } else if (auto it = req.find(Field::host); it != req.end()) {
    host = HostWithoutPort(std::string_view(it->value().data(), it->value().size()));
  }

  const Route* route = nullptr;
  if (req.method() == boost::beast::http::verb::connect) {
    // An authority-form target has no path and is matched as it stands.
    route = match(host, target.path.starts_with('/') ? target.path : std::string_view());
  } else {
    if (!target.absolute && !target.path.starts_with('/')) {
      reply(BadRequest(req));
      return;
    }
    std::string cleaned = CleanPath(target.path);
    // Checked before the comparison below so that one redirect mends both: with "/a/" registered,
    // "//a" goes straight to "/a/".
    if (needsSlash(host, cleaned)) {
      cleaned.push_back('/');
      reply(Redirect(req, cleaned, target));
      return;
    }
    if (cleaned != target.path) {
      reply(Redirect(req, cleaned, target));
      return;
    }
    route = match(host, cleaned);
  }
  if (route == nullptr) {
    reply(NotFound(req));
    return;
  }
  route->handler(req, std::move(reply));
}

Handler RouterHandler(std::shared_ptr<const Router> router) {
  if (!router) return nullptr;
  // The handler shares ownership of the router, which therefore lives as long as any copy of the
  // handler.
  return [router = std::move(router)](const Request& req, Reply reply) { router->Serve(req, std::move(reply)); };
}

}  // namespace http

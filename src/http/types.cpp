/*
 * Builds plain-text replies and cuts a request target into views without copying it. SplitTarget
 * strips a scheme and authority when there is one, then divides the rest at the first question
 * mark. PathOf keeps only the path of that split, so its result is valid only while the request's
 * target is unchanged.
 */
#include "http/types.h"

#include <string>

#include "utils/text.h"

namespace http {

Response PlainError(const Request& req, Status status, std::string_view text) {
  Response res{status, req.version()};
  res.set(Field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().reserve(text.size() + 1);
  res.body().append(text);
  res.body().push_back('\n');
  return res;
}

Response NotFound(const Request& req) { return PlainError(req, Status::not_found, "404 page not found"); }

namespace {

// The prefix must be passed in lower case, since only s is folded.
bool HasPrefixNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (utils::ToLowerAscii(s[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (HasPrefixNoCase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      size_t end = rest.find_first_of("/?");
      parts.authority = rest.substr(0, end);
      parts.absolute = true;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      break;
    }
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    parts.path = rest;
  } else {
    parts.path = rest.substr(0, q);
    parts.query = rest.substr(q + 1);
  }
  return parts;
}

std::string_view PathOf(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  return SplitTarget(target).path;
}

}  // namespace http

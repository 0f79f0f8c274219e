// Request and response types shared by the router, the server and handlers.
// A handler may answer later and from any thread: it receives a Reply that it
// must call exactly once. The request it was given stays valid until then.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;
using Field = boost::beast::http::field;

using Reply = std::function<void(Response&&)>;
using Handler = std::function<void(const Request&, Reply)>;

// The server's plain error reply: text/plain; charset=utf-8, nosniff, and the
// text followed by a line feed ("404 page not found").
Response PlainError(const Request& req, Status status, std::string_view text);
Response NotFound(const Request& req);

// The parts of a request target. Origin form ("/a?b") fills path and query;
// absolute form ("http://host/a?b") also fills authority. Views point into
// the target.
struct TargetParts {
  std::string_view authority;
  std::string_view path;
  std::string_view query;
  bool absolute = false;
};
TargetParts SplitTarget(std::string_view target);

// The request path without the query.
std::string_view PathOf(const Request& req);

}  // namespace http

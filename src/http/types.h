// Request and response types shared by the router, the server and handlers.
// A handler may answer later and from any thread: it receives a Reply that it
// must call exactly once. The request it was given stays valid until then.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;
using Field = boost::beast::http::field;

// Copies share one answer: the first call counts.
class Reply {
 public:
  using Send = std::function<void(Response&&)>;
  using Probe = std::function<bool()>;

  Reply() = default;
  // A reply that cannot tell whether its client has gone.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, Reply> && std::constructible_from<Send, F>) Reply(F&& send)
      : send_(std::forward<F>(send)) {}  // NOLINT(google-explicit-constructor)
  Reply(Send send, Probe clientGone) : send_(std::move(send)), clientGone_(std::move(clientGone)) {}

  void operator()(Response&& res) const { send_(std::move(res)); }
  explicit operator bool() const { return static_cast<bool>(send_); }

  // True when the client has certainly closed its side of the connection
  // before the answer (or the connection is gone): for a handler about to
  // start costly work for a request that may have waited. A client that only
  // stopped sending looks the same. Never blocks; false when it cannot tell,
  // and once the reply has been given. Call it from the thread holding the
  // reply, not alongside the answer.
  bool ClientGone() const { return clientGone_ && clientGone_(); }

 private:
  Send send_;
  Probe clientGone_;
};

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

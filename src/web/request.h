// The per-request record of the metrics path and the middleware chain that
// runs in front of the exposition handler.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "http/types.h"
#include "utils/result.h"

namespace web {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

// Collects the response and hands it to the connection exactly once.
class ResponseWriter {
 public:
  explicit ResponseWriter(http::Reply reply) : reply_(std::move(reply)) {}
  http::Response& Response() { return res_; }
  // Sends what has been built with the given status; later calls do nothing.
  void Send(http::Status status);
  // Whether the client has closed its side before the answer (http::Reply).
  bool ClientGone() const { return !sent_ && reply_.ClientGone(); }

 private:
  http::Reply reply_;
  http::Response res_;
  bool sent_ = false;
};

struct Request {
  const http::Request& Request;
  web::ResponseWriter& ResponseWriter;
  std::optional<utils::Error> Error;

  // Content-Type text/html, the status, and the text of Error as the whole body.
  void Fail(int status);
};

}  // namespace web

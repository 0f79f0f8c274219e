/*
 * Builds the failure answer and sends it through a one-shot reply: the first Send moves the
 * response out, so later calls must return early.
 */
#include "web/request.h"

namespace web {

void ResponseWriter::Send(http::Status status) {
  if (sent_) return;
  sent_ = true;
  res_.result(status);
  reply_(std::move(res_));
}

void Request::Fail(int status) {
  auto& res = ResponseWriter.Response();
  res.set(http::Field::content_type, "text/html");
  res.body() = Error ? Error->Text() : std::string();
  ResponseWriter.Send(static_cast<http::Status>(status));
}

}  // namespace web

// The icon at "/favicon.ico": a 32x32 ICO built once, served from memory.
#pragma once

#include <string>

#include "http/types.h"

namespace web {

class Favicon {
 public:
  explicit Favicon(std::string body) : body_(std::move(body)) {}

  // Any method: 200, Content-Type image/x-icon, the icon file.
  void ServeHTTP(const http::Request& req, http::Reply reply) const;
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// A 4,286-byte ICO with one 32x32 32-bit image: a white dial with a needle on a
// disc in the page's gradient colours.
Favicon NewFavicon();

}  // namespace web

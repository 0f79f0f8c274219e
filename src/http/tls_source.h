// Where the server gets the TLS settings for a connection. Asked once per
// accepted connection, so a source may swap in new certificates between
// connections while those already open keep the context they started with.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace http {

class TlsContextSource {
 public:
  virtual ~TlsContextSource() = default;
  // Called on an I/O thread; must not block for long and must not throw.
  // nullptr refuses the connection.
  virtual std::shared_ptr<boost::asio::ssl::context> ForNewConnection() = 0;
};

}  // namespace http

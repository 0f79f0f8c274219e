// An asynchronous HTTP/1.1 server. Connections are served on a small fixed
// set of I/O threads; an idle or slow client costs memory, never a thread,
// and only for a bounded time. Shutdown stops accepting, closes idle
// connections and waits for active requests until a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/bounds.h"
#include "http/router.h"
#include "http/tls_source.h"
#include "http/types.h"
#include "utils/result.h"

namespace http {

// The text ListenAndServe returns after a graceful shutdown.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";
bool IsServerClosed(const utils::Error& err);

// What a server is built with besides its address and handler.
struct ServerOptions {
  // Fixed for the server's life; only tests shorten them.
  ConnectionBounds bounds;
  // Set: every connection is TLS, with the context the source gives for it.
  std::shared_ptr<TlsContextSource> tls;
  // Added to every answer the server sends, its own error answers included,
  // unless the handler set the same field itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // An inherited socket, already bound and listening (socket activation):
  // Listen takes it over instead of binding the address, which then only
  // names it in messages. The server owns it from a successful Listen on.
  int listenFd = -1;
  // One I/O thread is the default: handlers never block it (slow work goes
  // to a pool of its own), and a second thread costs more in wake-ups between
  // the two than it gains, measured at about twice the system calls per
  // request on a kept-alive connection.
  int ioThreads = 1;
};

class Server {
 public:
  // The handler answers every request (a null handler: 404); RouterHandler
  // makes one of a router.
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and listens on address ("host:port"; an empty host means every
  // interface), or takes over the inherited listening socket, then serves
  // until Shutdown. Blocks. Returns the listen error,
  // or the kErrServerClosed error after Shutdown.
  utils::Status ListenAndServe();

  // The two halves of ListenAndServe, for callers that need the bound port
  // (an address with port 0) before serving starts. Listen does not block.
  utils::Status Listen();
  utils::Status Serve();
  // The bound port once Listen has succeeded; 0 before.
  unsigned short Port() const;

  // Safe from any thread, also before or without ListenAndServe. Returns an
  // error whose text is "context deadline exceeded" when requests were still
  // active at the deadline; those are left to finish on their own.
  utils::Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

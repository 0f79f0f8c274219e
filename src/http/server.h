// An asynchronous HTTP/1.1 server. Connections are served on a small fixed
// set of I/O threads; an idle or slow client costs memory, never a thread,
// and only for a bounded time. Shutdown stops accepting, closes idle
// connections and waits for active requests until a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/tls_source.h"
#include "utils/result.h"

namespace http {

// The text ListenAndServe returns after a graceful shutdown.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";
bool IsServerClosed(const utils::Error& err);

// How long a connection may wait on its client, and how many may be open.
// None of them ever cuts a request whose handler has been called: a handler
// may take as long as it needs, and its connection is closed by neither
// bound nor cap until the answer has been written.
struct ConnectionBounds {
  // From a request's first byte until the whole request (header and any
  // body) has arrived. Long enough for any real client on a slow link; a
  // client that trickles its request is closed when it runs out.
  static constexpr std::chrono::milliseconds kDefaultRequestRead = std::chrono::seconds(30);
  // A connection that waits for its next request: from the accept, or from
  // the end of the previous response, to the next request's first byte.
  // Longer than any usual scrape interval (Prometheus's default is one
  // minute), so a scraper's kept-alive connection is not cut between scrapes.
  static constexpr std::chrono::milliseconds kDefaultIdle = std::chrono::minutes(2);

  std::chrono::milliseconds requestRead = kDefaultRequestRead;
  std::chrono::milliseconds idle = kDefaultIdle;
  // Open connections beyond which the one idle the longest (no request, or
  // a request not yet whole) is closed to make room for a new one. 0 takes
  // ConnectionCap of the soft descriptor limit in force when Listen runs.
  std::size_t maxConnections = 0;
};

// Descriptors kept back from connections for the rest of the process:
// standard streams, the listener, the I/O loop's own, the log and its
// rotation, and each running scrape's pipe to its tool.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// The connection cap for a soft descriptor limit: the limit less
// kReservedDescriptors, or half of it for a limit under twice that.
std::size_t ConnectionCap(std::uint64_t descriptorLimit);

// What a server is built with besides its address and handler.
struct ServerOptions {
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
};

class Server {
 public:
  // One I/O thread is the default: handlers never block it (slow work goes
  // to a pool of its own), and a second thread costs more in wake-ups between
  // the two than it gains, measured at about twice the system calls per
  // request on a kept-alive connection. The bounds are fixed; only tests
  // shorten them.
  Server(std::string address, std::shared_ptr<const Router> router, int ioThreads = 1, ConnectionBounds bounds = {});
  // One I/O thread; the handler answers every request (a null handler: 404).
  Server(std::string address, Handler handler, ServerOptions options);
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
  // Serve without its wait: starts the I/O threads and returns once they
  // run, or with the error Serve would give. Shutdown stops them.
  utils::Status Start();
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

// An asynchronous HTTP/1.1 server. Connections are served on a small fixed
// set of I/O threads; an idle or slow client costs memory, never a thread.
// Shutdown stops accepting, closes idle connections and waits for active
// requests until a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/router.h"
#include "utils/result.h"

namespace http {

// The text ListenAndServe returns after a graceful shutdown.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";
bool IsServerClosed(const utils::Error& err);

class Server {
 public:
  // One I/O thread is the default: handlers never block it (slow work goes
  // to a pool of its own), and a second thread costs more in wake-ups between
  // the two than it gains, measured at about twice the system calls per
  // request on a kept-alive connection.
  Server(std::string address, std::shared_ptr<const Router> router, int ioThreads = 1);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and listens on address ("host:port"; an empty host means every
  // interface), then serves until Shutdown. Blocks. Returns the listen error,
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

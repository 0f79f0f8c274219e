// Where connections come in: the listening socket, bound to the address or
// taken over as inherited, and the accept loop on a strand of its own. Each
// accepted connection becomes a Session in the table, and the connections
// idle the longest are evicted when it is over the cap, or when the process
// is out of descriptors. On the same strand, the sweep closes connections
// whose wait is over its bound.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "http/address.h"
#include "http/session.h"
#include "utils/result.h"

namespace http::internal {

class Listener {
 public:
  // The address only names the socket in messages when listenFd is set.
  Listener(boost::asio::io_context& ioc, std::string address, int listenFd, const SessionContext& context,
           SessionTable& table);

  // Binds and listens on the address (an empty host is every interface), or
  // takes over the inherited socket; then fixes the connection cap.
  utils::Status Open();
  // The bound port once Open has succeeded; 0 before. Safe from any thread.
  unsigned short Port() const { return port_; }

  // Accepts on the I/O threads from now on.
  void Run();
  // On the listener's strand: stops accepting, has each connection that waits
  // for a request closed, then calls stopped.
  void Stop(std::function<void()> stopped);
  // Closes the socket here, for when nothing runs the strand.
  void Close();

 private:
  using Socket = boost::asio::ip::tcp::socket;

  utils::Result<boost::asio::ip::tcp::endpoint> resolve(const HostPort& hostPort);
  utils::Status bind();
  utils::Status adopt();
  // What an accepted connection's socket may hold unsent: kMaxUnsentBytes.
  void boundUnsent();
  void fixCap();

  void doAccept();
  void onAccept(const boost::system::error_code& ec, Socket socket);
  void onAcceptError(const boost::system::error_code& ec);
  // True when a client waits in the listen queue.
  bool connectionWaiting();

  void doSweep();
  void onSweep(const boost::system::error_code& ec);

  boost::asio::io_context& ioc_;
  const std::string address_;
  const int listenFd_;
  const SessionContext& context_;
  SessionTable& table_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;
  std::chrono::milliseconds retryDelay_{0};
  boost::asio::steady_timer sweep_;
  bool sweeping_ = false;
  std::size_t cap_ = 0;  // fixed by Open
  std::atomic<unsigned short> port_{0};
};

}  // namespace http::internal

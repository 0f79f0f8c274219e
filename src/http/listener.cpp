#include "http/listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "http/wire.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);

utils::Error ListenError(std::string_view address, std::string_view op, const error_code& ec) {
  return utils::Error(fmt::format("listen tcp {}: {}: {}", address, op, utils::LowerFirst(ec.message())), ec.value());
}

// Out of descriptors, the process's own or the system's: closing an idle
// connection is what lets the next accept through.
bool IsOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Listener::Listener(asio::io_context& ioc, std::string address, int listenFd, const SessionContext& context,
                   SessionTable& table)
    : ioc_(ioc),
      address_(std::move(address)),
      listenFd_(listenFd),
      context_(context),
      table_(table),
      acceptor_(asio::make_strand(ioc)),
      acceptRetry_(acceptor_.get_executor()),
      sweep_(acceptor_.get_executor()) {}

utils::Status Listener::Open() {
  if (auto st = listenFd_ >= 0 ? adopt() : bind(); !st) return st;
  error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
  boundUnsent();
  fixCap();
  return {};
}

// Accepted connections inherit the bound from the listening socket: one call
// here rather than one per connection. A kernel without it (before 3.12)
// leaves the write bound alone to stop a client that does not read.
void Listener::boundUnsent() {
  const int bytes = kMaxUnsentBytes;
  ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// The address's endpoint: every interface (IPv6 and IPv4 alike) for an empty
// host, an IPv4 address first when a name resolves to several.
utils::Result<tcp::endpoint> Listener::resolve(const HostPort& hostPort) {
  if (hostPort.host.empty()) return tcp::endpoint(tcp::v6(), hostPort.port);
  error_code ec;
  if (auto ip = asio::ip::make_address(hostPort.host, ec); !ec) return tcp::endpoint(ip, hostPort.port);
  tcp::resolver resolver(ioc_);
  auto results = resolver.resolve(hostPort.host, "", tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return utils::Error(fmt::format("listen tcp: lookup {}: {}", hostPort.host,
                                    ec ? utils::LowerFirst(ec.message()) : std::string("no such host")));
  }
  auto chosen =
      std::find_if(results.begin(), results.end(), [](const auto& r) { return r.endpoint().address().is_v4(); });
  return tcp::endpoint((chosen != results.end() ? *chosen : *results.begin()).endpoint().address(), hostPort.port);
}

utils::Status Listener::bind() {
  auto hostPort = SplitListenAddress(address_);
  if (!hostPort) return hostPort.error();
  auto resolved = resolve(*hostPort);
  if (!resolved) return resolved.error();
  tcp::endpoint endpoint = *resolved;
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && hostPort->host.empty()) {
    // No IPv6 on this machine: every interface then means every IPv4 one.
    endpoint = tcp::endpoint(tcp::v4(), hostPort->port);
    ec = {};
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return ListenError(address_, "socket", ec);
  if (endpoint.protocol() == tcp::v6() && hostPort->host.empty()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    Close();
    return ListenError(address_, "bind", ec);
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Close();
    return ListenError(address_, "listen", ec);
  }
  return {};
}

utils::Status Listener::adopt() {
  auto fail = [this](std::string_view what, int cause = 0) {
    return utils::Error(fmt::format("listen tcp {}: inherited socket {}: {}", address_, listenFd_, what), cause);
  };
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(listenFd_, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    const int err = errno;
    return fail(utils::ErrnoText(err, utils::Acronym::Lower), err);
  }
  if (type != SOCK_STREAM) return fail("not a stream socket");
  int accepting = 0;
  len = sizeof accepting;
  if (::getsockopt(listenFd_, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) {
    return fail("not listening");
  }
  sockaddr_storage local{};
  len = sizeof local;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int err = errno;
    return fail(utils::ErrnoText(err, utils::Acronym::Lower), err);
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return fail("not a TCP socket");
  error_code ec;
  acceptor_.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), listenFd_, ec);
  if (ec) return fail(utils::LowerFirst(ec.message()), ec.value());
  return {};
}

void Listener::fixCap() {
  cap_ = context_.bounds.maxConnections;
  if (cap_ == 0) {
    // Read here rather than at construction, so that a limit raised during
    // start-up counts.
    rlimit limit{};
    cap_ = ConnectionCap(getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024);
  }
}

void Listener::Run() {
  asio::post(acceptor_.get_executor(), [this] { doAccept(); });
}

void Listener::Stop(std::function<void()> stopped) {
  asio::post(acceptor_.get_executor(), [this, stopped = std::move(stopped)] {
    Close();
    acceptRetry_.cancel();
    // Every connection accepted so far has been started: each close is
    // queued behind its start on the connection's strand.
    for (const auto& session : table_.Handles()) session->CloseIfIdle();
    stopped();
  });
}

void Listener::Close() {
  error_code ignored;
  acceptor_.close(ignored);
}

void Listener::doAccept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Listener::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (ec != asio::error::operation_aborted && acceptor_.is_open()) onAcceptError(ec);
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  error_code ignored;
  // Replies are written whole; no need to hold small segments back.
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(context_, table_, std::move(socket));
  for (const auto& victim : session->Admit(cap_)) victim->Evict();
  session->Start();
  doSweep();
  doAccept();
}

// Out of descriptors with idle connections open, one of them makes room and
// the waiting client is taken at the next try; without one, running out of
// descriptors or memory passes in its own time. The listener stays.
void Listener::onAcceptError(const error_code& ec) {
  bool freeing = false;
  if (IsOutOfDescriptors(ec)) {
    // Accepting fails so whether or not a client waits: with none, closing a
    // connection would make room for nobody. Wait for one instead.
    if (!connectionWaiting()) {
      acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& wec) {
        if (!wec) doAccept();
      });
      return;
    }
    auto room = table_.MakeRoom();
    if (room.victim) (*room.victim)->Evict();
    freeing = room.coming;
  }
  if (freeing) {
    retryDelay_ = std::chrono::milliseconds(kAcceptRetryMin);
  } else {
    retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(kAcceptRetryMin)
                                           : std::min<std::chrono::milliseconds>(retryDelay_ * 2, kAcceptRetryMax);
  }
  DiagnoseLimited(context_.gates.accept, "accept errors", "http: accept error: {}; retrying in {}ms",
                  utils::LowerFirst(ec.message()), retryDelay_.count());
  acceptRetry_.expires_after(retryDelay_);
  acceptRetry_.async_wait([this](const error_code& tec) {
    if (!tec) doAccept();
  });
}

bool Listener::connectionWaiting() {
  pollfd listener{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

void Listener::doSweep() {
  if (sweeping_) return;
  sweeping_ = true;
  sweep_.expires_after(table_.SweepPeriod());
  sweep_.async_wait([this](const error_code& ec) { onSweep(ec); });
}

// Closes the connections whose wait is over its bound, then waits until the
// table says to look again. Stops when no connection is left.
void Listener::onSweep(const error_code& ec) {
  if (ec) {
    sweeping_ = false;
    return;
  }
  auto swept = table_.Sweep();
  for (const auto& [session, turn] : swept.expired) session->Expire(turn);
  if (swept.empty) {
    sweeping_ = false;
    return;
  }
  sweep_.expires_at(swept.next);
  sweep_.async_wait([this](const error_code& e) { onSweep(e); });
}

}  // namespace http::internal

#include "http/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/address.h"
#include "utils/text.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

bool IsServerClosed(const utils::Error& err) { return err.kind == utils::ErrorKind::kServerClosed; }

namespace {

// Header and body limits: beyond them the request is refused (431, 413) and
// the connection closed, so no client can make the server buffer without end.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
// An idle connection keeps at most this much read buffer between requests.
constexpr std::size_t kIdleBufferBytes = 64 << 10;
// Before closing after an error reply, unread input is drained for a short
// while so that the kernel does not reset the connection under the reply.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// A connection waiting for its next request reads rather than waits on the
// socket. Over TLS it must, as the TLS layer may already hold the next
// request's bytes, and it reads a record's worth at most. In the clear a read
// costs no more than a wait and arms nothing in the I/O loop, where every
// wait re-registers the descriptor; it reads into what the buffer already
// holds, or this much, which takes a usual request whole.
constexpr std::size_t kTlsIdleReadBytes = 16 << 10;
constexpr std::size_t kIdleReadBytes = 1 << 10;
// Answers written at once continue on the same stack into the next request
// when the client has pipelined it; after this many, the next one goes
// through the I/O loop so that the stack stays bounded.
constexpr int kMaxSyncTurns = 16;
// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::string_view kHttpToHttps = "Client sent an HTTP request to an HTTPS server.";

// The server's own diagnostics go to standard error, one dated line each.
template <class... Args>
void Diagnose(fmt::format_string<Args...> format, Args&&... args) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} ", local);
  line += fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The Date field's text, made anew only when the second changes: every answer
// carries one, and formatting it is a large part of a small answer's cost.
const std::string& HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm t{};
    gmtime_r(&now, &t);
    text = fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[t.tm_wday % 7], t.tm_mday,
                       kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    second = now;
  }
  return text;
}

// An answer's header as it goes on the wire: the status line, the fields in
// their order, the empty line. The same bytes the HTTP library writes, without
// its buffer sequence machinery, which costs more than the system call on a
// small answer.
void AppendHeader(const Response& res, std::string& out) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10 % 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100 % 10),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  const auto reason = res.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& field : res) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

utils::Error ListenError(std::string_view address, std::string_view op, const error_code& ec) {
  return utils::Error(fmt::format("listen tcp {}: {}: {}", address, op, utils::LowerFirst(ec.message())), ec.value());
}

bool IsQuietReadError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor ||
         ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Out of descriptors, the process's own or the system's: closing an idle
// connection is what lets the next accept through.
bool IsOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

std::size_t ConnectionCap(std::uint64_t descriptorLimit) {
  const std::uint64_t reserve = std::min(kReservedDescriptors, descriptorLimit / 2);
  const std::uint64_t cap = std::max<std::uint64_t>(descriptorLimit - reserve, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

namespace internal {
class Session;

// Where a connection stands, as far as its bounds and the cap go: waiting
// for a request, reading one, or busy (a handler has it, or its answer is
// being written; neither bound nor cap applies).
enum class Phase { kWaiting, kReading, kBusy };

namespace bi = boost::intrusive;

// A connection as the server's queues see it. Every field is guarded by the
// server's mutex. Intrusive hooks: moving a connection between queues on
// every request allocates nothing.
struct Tracked {
  explicit Tracked(Session& s) : session(s) {}
  Session& session;
  bi::list_member_hook<> waitHook;  // in ServerCore::waiting or ::reading, by phase
  bi::list_member_hook<> ageHook;   // in ServerCore::byAge
  Phase phase = Phase::kBusy;
  Clock::time_point deadline{};
  // Counts phase changes, so that an expiry found for one wait is not taken
  // for the next.
  std::uint64_t turn = 0;
};
using WaitQueue = bi::list<Tracked, bi::member_hook<Tracked, bi::list_member_hook<>, &Tracked::waitHook>,
                           bi::constant_time_size<false>>;
using AgeQueue = bi::list<Tracked, bi::member_hook<Tracked, bi::list_member_hook<>, &Tracked::ageHook>,
                          bi::constant_time_size<false>>;
}  // namespace internal

// Replies reach the I/O threads through this gate; the server closes it
// before its io_context goes away, so a late reply is dropped, never posted
// into a dead context.
struct ReplyGate {
  std::mutex mu;
  bool open = true;
};

namespace internal {

// The server's state, shared with its sessions.
struct ServerCore {
  ServerCore(std::string addr, Handler h, int threads, ServerOptions options)
      : ioc(std::max(threads, 1)),
        address(std::move(addr)),
        handler(std::move(h)),
        ioThreads(std::max(threads, 1)),
        bounds(options.bounds),
        tls(std::move(options.tls)),
        headers(std::move(options.headers)),
        listenFd(options.listenFd),
        sweepPeriod(std::max<Clock::duration>(std::min(bounds.requestRead, bounds.idle), std::chrono::milliseconds(1))),
        acceptor(asio::make_strand(ioc)),
        acceptRetry(acceptor.get_executor()),
        sweep(acceptor.get_executor()) {}
  ~ServerCore();

  utils::Status Listen();
  utils::Status AdoptLocked();
  // Fixes the connection cap and marks the server listening.
  void SetCapLocked();
  utils::Status Serve();
  utils::Status Start();
  utils::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  void DoAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  // True when a client waits in the listen queue.
  bool ConnectionWaiting();
  void AdjustActive(int delta);
  void AdjustActiveLocked(int delta);
  // A connection enters a phase (on its own strand), its share of the
  // active count changing by activeDelta under the same lock.
  void Track(Tracked& t, Phase phase, int activeDelta);
  void Remove(const std::shared_ptr<Session>& session, int activeDelta);
  void TrackLocked(Tracked& t, Phase phase);
  void UntrackLocked(Tracked& t);

  // Closing connections that wait on their client: eviction for the cap,
  // the sweep for the bounds. The choice is made on the acceptor's strand,
  // the close on the connection's own.
  std::shared_ptr<Session> TakeOldestLocked();
  void Evict(std::shared_ptr<Session> victim);
  void EvictionDone();
  void StartSweep();
  void OnSweep(const error_code& ec);

  // Declared first so that it is destroyed last: sockets and timers below
  // need it while they are torn down.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  const std::string address;
  const Handler handler;
  const int ioThreads;
  const ConnectionBounds bounds;
  const std::shared_ptr<TlsContextSource> tls;
  const std::vector<std::pair<std::string, std::string>> headers;
  const int listenFd;
  // No new deadline is ever nearer than this, so the sweep's timer, armed at
  // most this far ahead, never has to be brought forward: a request costs no
  // timer system call.
  const Clock::duration sweepPeriod;
  const std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();

  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds retryDelay{0};
  asio::steady_timer sweep;
  bool sweeping = false;  // on the acceptor's strand only

  std::atomic<bool> closing{false};
  std::atomic<unsigned short> port{0};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool acceptorClosed = false;  // no new connection arrives once this is set
  int active = 0;               // connections between the first byte of a request and the end of its response
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::vector<std::thread> threads;
  std::size_t maxConnections = 0;  // fixed by Listen
  // Each queue is in deadline order, as every entry's deadline is its time of
  // entry plus the same bound: the sweep looks only at the fronts.
  WaitQueue waiting;  // waiting for a request
  WaitQueue reading;  // reading a request
  // Waiting or reading, oldest first by when they last went idle (accepted or
  // answered): the order in which the cap closes them.
  AgeQueue byAge;
  std::size_t evicting = 0;  // chosen by the cap, close not yet run
};

// One connection. Everything but Deliver-side posting runs on the socket's
// strand; a request is read, handed to the router, and the next one is read
// only after its reply has been written.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, tcp::socket socket) : server_(server), socket_(std::move(socket)), tracked_(*this) {}

  Tracked& tracked() { return tracked_; }

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // True on a thread that runs this connection's handlers right now.
  bool OnStrand() {
    const auto* strand = socket_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
    return strand != nullptr && strand->running_in_this_thread();
  }

  void Start() {
    asio::post(Executor(), [self = shared_from_this()] {
      if (self->server_.tls) {
        self->StartTls();
      } else {
        // Answers are first written straight from the handler's stack; the
        // write must then not block when the client's window is full.
        error_code ec;
        self->socket_.non_blocking(true, ec);
        if (ec) {
          self->Close();
          return;
        }
        self->DoRead();
      }
    });
  }

  // Shutdown closes connections that wait for a request at once.
  void CloseIfIdle() {
    if (state_ == State::kIdle || state_ == State::kLingering || state_ == State::kHandshake) Close();
  }

  // The sweep found the wait that began with the given turn over its bound.
  // The connection may have moved on since; then the expiry is stale.
  void Expire(std::uint64_t turn) {
    if (turn == tracked_.turn && WaitsOnClient()) Close();
  }

  // Chosen by the cap to make room. A request that reached its handler in
  // the meantime keeps its connection.
  void Evict() {
    if (WaitsOnClient()) Close();
    server_.EvictionDone();
  }

  void OnReply(std::uint64_t id, Response&& res) {
    if (id != requestId_ || state_ != State::kHandling) return;
    DoWrite(std::move(res));
  }

  // The handler dropped its reply without answering: nothing will ever be
  // written for this request, so the connection cannot go on.
  void OnAbandoned(std::uint64_t id) {
    if (id != requestId_ || state_ != State::kHandling) return;
    Close();
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  // No request, or one whose handler has not been called yet.
  bool WaitsOnClient() const {
    return state_ == State::kIdle || state_ == State::kReading || state_ == State::kHandshake;
  }

  // Runs f on the stream the connection speaks: the socket itself, or TLS
  // over it. Plain connections keep their single gathered write per answer.
  template <class F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  // A TLS connection is under the request bound from its accept (the server
  // tracks it so) until its handshake is over. Its first byte says whether
  // the client speaks TLS at all: plain HTTP is told so in the clear.
  void StartTls() {
    state_ = State::kHandshake;
    tlsContext_ = server_.tls->ForNewConnection();
    if (!tlsContext_) {
      Close();
      return;
    }
    WaitFirstByte();
  }

  void WaitFirstByte() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->OnFirstByte(ec); });
  }

  void OnFirstByte(const error_code& ec) {
    if (state_ != State::kHandshake) return;
    if (ec) {
      Close();
      return;
    }
    unsigned char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WaitFirstByte();
      return;
    }
    if (n <= 0) {
      Close();
      return;
    }
    if (byte == kTlsHandshakeRecord) {
      tls_.emplace(socket_, *tlsContext_);
      tls_->async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](const error_code& hec) { self->OnHandshake(hec); });
      return;
    }
    // A request line starts with an upper-case method name.
    if (byte >= 'A' && byte <= 'Z') {
      ReplyError(Status::bad_request, kHttpToHttps);
      return;
    }
    Close();
  }

  void OnHandshake(const error_code& ec) {
    if (state_ != State::kHandshake) return;
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::eof) {
        error_code ignored;
        auto peer = socket_.remote_endpoint(ignored);
        Diagnose("http: TLS handshake error from {}:{}: {}", peer.address().to_string(), peer.port(),
                 utils::LowerFirst(ec.message()));
      }
      Close();
      return;
    }
    EnterPhase(Phase::kWaiting);
    DoRead();
  }

  // The change to the server's active count that setting active_ makes.
  int TakeActive(bool active) {
    if (active == active_) return 0;
    active_ = active;
    return active ? 1 : -1;
  }

  void SetActive(bool active) {
    if (int delta = TakeActive(active); delta != 0) server_.AdjustActive(delta);
  }

  void EnterPhase(Phase phase, int activeDelta = 0) {
    listed_ = phase != Phase::kBusy;
    server_.Track(tracked_, phase, activeDelta);
  }

  void DoRead() {
    if (server_.closing) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request is already here
      DoReadHeader();
      return;
    }
    if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    state_ = State::kIdle;
    const std::size_t size = tls_ ? kTlsIdleReadBytes : std::max(kIdleReadBytes, buffer_.capacity());
    WithStream([this, size](auto& stream) {
      stream.async_read_some(buffer_.prepare(size), [self = shared_from_this()](const error_code& ec, std::size_t n) {
        if (self->state_ != State::kIdle) return;
        self->buffer_.commit(n);
        self->OnReadable(ec);
      });
    });
  }

  void OnReadable(const error_code& ec) {
    if (state_ != State::kIdle) return;
    if (ec) {
      Close();
      return;
    }
    DoReadHeader();
  }

  void DoReadHeader() {
    state_ = State::kReading;
    EnterPhase(Phase::kReading, TakeActive(true));
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    if (!tls_) {
      // The header is usually whole in what the idle read brought: parsing it
      // here saves the read operation's completion a turn through the loop.
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more) {
        OnHeader(ec);
        return;
      }
    }
    WithStream([this](auto& stream) {
      bhttp::async_read_header(stream, buffer_, *parser_,
                               [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
    });
  }

  void OnHeader(const error_code& ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    // Most requests end with their header; another read would only post a
    // completion through the I/O loop.
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    const auto& msg = parser_->get();
    auto expect = msg.find(Field::expect);
    if (msg.version() == 11 && expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
      DoContinue();
      return;
    }
    DoReadBody();
  }

  // The client waits for this before it sends the body.
  void DoContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    WithStream([this](auto& stream) {
      asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnContinue(ec); });
    });
  }

  void OnContinue(const error_code& ec) {
    if (ec) {
      Close();
      return;
    }
    DoReadBody();
  }

  void DoReadBody() {
    WithStream([this](auto& stream) {
      bhttp::async_read(stream, buffer_, *parser_,
                        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnBody(ec); });
    });
  }

  void OnBody(const error_code& ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    Dispatch();
  }

  void OnReadError(const error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      ReplyError(Status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      ReplyError(Status::payload_too_large, "413 Request Entity Too Large");
    } else if (IsQuietReadError(ec)) {
      Close();
    } else {
      ReplyError(Status::bad_request, "400 Bad Request");
    }
  }

  void Dispatch();

  void ReplyError(Status status, std::string_view text) {
    Request plain;
    plain.version(11);
    head_ = false;
    keepAlive_ = false;
    version_ = 11;
    DoWrite(PlainError(plain, status, text));
  }

  void DoWrite(Response res) {
    state_ = State::kWriting;
    // An error answer to a request that never reached a handler.
    if (listed_) EnterPhase(Phase::kBusy);
    // A handler asks to close with "Connection: close", whatever its version.
    res.version(11);
    const bool keep = keepAlive_ && res.keep_alive() && !server_.closing;
    res.version(version_);
    res.keep_alive(keep);
    res.erase(Field::transfer_encoding);
    const unsigned code = res.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) {
      res.body().clear();
      res.erase(Field::content_length);
    } else if (head_) {
      // HEAD shows the length GET would send; a handler that knew the length
      // without building the body keeps its own figure.
      if (!res.body().empty() || res.find(Field::content_length) == res.end()) {
        res.content_length(res.body().size());
      }
      res.body().clear();
    } else {
      res.content_length(res.body().size());
    }
    if (res.find(Field::date) == res.end()) res.set(Field::date, HttpDate());
    for (const auto& [name, value] : server_.headers) {
      if (res.find(name) == res.end()) res.set(name, value);
    }
    res_.emplace(std::move(res));
    if (tls_ || !socket_.non_blocking()) {
      // Header and body leave in one gathered write.
      WithStream([this, keep](auto& stream) {
        bhttp::async_write(stream, *res_, [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
          self->OnWrite(ec, keep);
        });
      });
      return;
    }
    // In the clear the answer is written at once, header and body in one
    // gathered write, and the connection goes on from here: a completion
    // through the I/O loop would cost it a poll of its own. What the socket
    // does not take now is left to the asynchronous write.
    header_.clear();
    AppendHeader(*res_, header_);
    const std::array<asio::const_buffer, 2> whole{asio::buffer(header_), asio::buffer(res_->body())};
    error_code ec;
    const std::size_t sent = socket_.write_some(whole, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        (!ec && sent < header_.size() + res_->body().size())) {
      WriteRest(ec ? 0 : sent, keep);
      return;
    }
    if (syncTurns_ >= kMaxSyncTurns) {
      asio::post(Executor(), [self = shared_from_this(), ec, keep] { self->OnWrite(ec, keep); });
      return;
    }
    auto self = shared_from_this();
    ++syncTurns_;
    OnWrite(ec, keep);
    --syncTurns_;
  }

  // The part of the answer the socket has not taken yet leaves as it drains.
  void WriteRest(std::size_t sent, bool keep) {
    std::array<asio::const_buffer, 2> rest{asio::buffer(header_), asio::buffer(res_->body())};
    if (sent < header_.size()) {
      rest[0] += sent;
    } else {
      rest[1] += sent - header_.size();
      rest[0] = asio::const_buffer();
    }
    asio::async_write(socket_, rest, [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
      self->OnWrite(ec, keep);
    });
  }

  void OnWrite(const error_code& ec, bool keep) {
    res_.reset();
    req_.reset();
    if (ec) {
      Close();
      return;
    }
    if (!keep) {
      Linger();
      return;
    }
    EnterPhase(Phase::kWaiting, TakeActive(false));
    DoRead();
  }

  void Linger() {
    state_ = State::kLingering;
    SetActive(false);
    lingerTimer_.emplace(Executor());
    lingerTimer_->expires_after(kLingerTime);
    lingerTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Close();
    });
    if (tls_) {
      // TLS ends with its own alert; waiting for the client's reads and
      // drops what it still sends, as the drain below does in the clear.
      tls_->async_shutdown([self = shared_from_this()](const error_code&) {
        if (self->state_ == State::kLingering) self->Close();
      });
      return;
    }
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
  }

  // Unread input is read into the request buffer and thrown away.
  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->state_ != State::kLingering) return;
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (lingerTimer_) lingerTimer_->cancel();
    server_.Remove(shared_from_this(), TakeActive(false));
  }

  ServerCore& server_;
  tcp::socket socket_;
  // Held for the connection's life: its verification callback lives in it.
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::optional<beast::ssl_stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Request> req_;
  std::optional<Response> res_;
  // The header of the answer being written in the clear; kept between
  // answers so that its room is allocated once per connection.
  std::string header_;
  std::optional<asio::steady_timer> lingerTimer_;
  std::size_t drained_ = 0;
  int syncTurns_ = 0;  // answers written at once, nested on this stack
  State state_ = State::kIdle;
  bool active_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::uint64_t requestId_ = 0;
  Tracked tracked_;
  bool listed_ = true;  // in the server's queues, as it is from its accept
};

// Shared by every copy of one request's Reply. The request lives here too, so
// it stays valid for the handler however long it takes, even past the
// connection or the server.
class ReplyState {
 public:
  ReplyState(std::shared_ptr<ReplyGate> gate, std::weak_ptr<Session> session, std::shared_ptr<const Request> req,
             std::uint64_t id, int socket, bool tls)
      : gate_(std::move(gate)),
        session_(std::move(session)),
        req_(std::move(req)),
        id_(id),
        socket_(socket),
        tls_(tls) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  ~ReplyState() {
    if (!called_.exchange(true)) Post(std::nullopt);
  }

  void Deliver(Response&& res) {
    if (called_.exchange(true)) return;  // only the first answer counts
    Post(std::move(res));
  }

  // Runs on the handler's thread, not the connection's strand. Peeking is a
  // read-only, non-blocking system call on the descriptor, and the descriptor
  // is still this connection's: between Dispatch and the answer the session
  // neither reads nor closes its socket (nothing is pending on it), and the
  // session object is held here for the length of the call.
  bool ClientGone() const {
    if (called_) return false;  // answered: the socket is the session's again
    std::shared_ptr<Session> session = session_.lock();
    if (!session) return true;
    if (tls_) {
      // The next bytes may be a TLS alert ahead of the end of stream, which
      // a peek would stop at: ask for the end itself instead.
      pollfd p{socket_, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    char byte;
    const ssize_t n = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // the client's end of stream
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

 private:
  void Post(std::optional<Response> res) {
    std::shared_ptr<Session> session = session_.lock();
    if (!session) return;
    auto deliver = [session, id = id_](std::optional<Response>&& res) {
      if (res) {
        session->OnReply(id, std::move(*res));
      } else {
        session->OnAbandoned(id);
      }
    };
    // A handler that answers at once, on the connection's own strand, is
    // answered there: the context is running, and a post would cost another
    // turn of the I/O loop. A dropped reply still goes through the loop, so
    // that a handler that throws is reported while its connection is open.
    if (res && session->OnStrand()) {
      deliver(std::move(res));
      return;
    }
    std::lock_guard lock(gate_->mu);
    if (!gate_->open) return;
    asio::post(session->Executor(),
               [deliver = std::move(deliver), res = std::move(res)]() mutable { deliver(std::move(res)); });
  }

  std::shared_ptr<ReplyGate> gate_;
  std::weak_ptr<Session> session_;
  std::shared_ptr<const Request> req_;
  std::uint64_t id_;
  int socket_;
  bool tls_;
  std::atomic<bool> called_{false};
};

void Session::Dispatch() {
  state_ = State::kHandling;
  EnterPhase(Phase::kBusy);
  req_ = std::make_shared<Request>(parser_->release());
  parser_.reset();
  keepAlive_ = req_->keep_alive();
  head_ = req_->method() == bhttp::verb::head;
  version_ = req_->version();
  const std::uint64_t id = ++requestId_;
  auto state =
      std::make_shared<ReplyState>(server_.gate, weak_from_this(), req_, id, socket_.native_handle(), tls_.has_value());
  Reply reply([state](Response&& res) { state->Deliver(std::move(res)); }, [state] { return state->ClientGone(); });
  try {
    if (server_.handler) {
      server_.handler(*req_, std::move(reply));
    } else {
      reply(NotFound(*req_));
    }
  } catch (const std::exception& e) {
    // A failing handler costs its own connection only; its reply, if it never
    // answered, is dropped with it and the connection closes.
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    Diagnose("http: handler failed serving {}:{}: {}", peer.address().to_string(), peer.port(), e.what());
  }
}

ServerCore::~ServerCore() {
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  cv.notify_all();
  work.reset();
  ioc.stop();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  error_code ignored;
  acceptor.close(ignored);
  // Sessions still held by handlers outlive the queues: unlink them first.
  waiting.clear();
  reading.clear();
  byAge.clear();
  sessions.clear();
}

utils::Status ServerCore::Listen() {
  std::lock_guard lock(mu);
  if (closing) return utils::Error(utils::ErrorKind::kServerClosed, std::string(kErrServerClosed));
  if (listening) return utils::Error("http: server is already listening");
  if (listenFd >= 0) return AdoptLocked();

  auto hostPort = SplitListenAddress(address);
  if (!hostPort) return hostPort.error();
  error_code ec;
  tcp::endpoint endpoint;
  if (hostPort->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), hostPort->port);
  } else if (auto ip = asio::ip::make_address(hostPort->host, ec); !ec) {
    endpoint = tcp::endpoint(ip, hostPort->port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(hostPort->host, "", tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return utils::Error(fmt::format("listen tcp: lookup {}: {}", hostPort->host,
                                      ec ? utils::LowerFirst(ec.message()) : std::string("no such host")));
    }
    auto chosen =
        std::find_if(results.begin(), results.end(), [](const auto& r) { return r.endpoint().address().is_v4(); });
    endpoint =
        tcp::endpoint((chosen != results.end() ? *chosen : *results.begin()).endpoint().address(), hostPort->port);
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec && hostPort->host.empty()) {
    // No IPv6 on this machine: every interface then means every IPv4 one.
    endpoint = tcp::endpoint(tcp::v4(), hostPort->port);
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return ListenError(address, "socket", ec);
  if (endpoint.protocol() == tcp::v6() && hostPort->host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return ListenError(address, "bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return ListenError(address, "listen", ec);
  }
  port = acceptor.local_endpoint(ec).port();
  SetCapLocked();
  return {};
}

utils::Status ServerCore::AdoptLocked() {
  auto fail = [this](std::string_view what, int cause = 0) {
    return utils::Error(fmt::format("listen tcp {}: inherited socket {}: {}", address, listenFd, what), cause);
  };
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(listenFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    const int err = errno;
    return fail(utils::LowerFirst(std::strerror(err)), err);
  }
  if (type != SOCK_STREAM) return fail("not a stream socket");
  int accepting = 0;
  len = sizeof accepting;
  if (::getsockopt(listenFd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) {
    return fail("not listening");
  }
  sockaddr_storage local{};
  len = sizeof local;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int err = errno;
    return fail(utils::LowerFirst(std::strerror(err)), err);
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return fail("not a TCP socket");
  error_code ec;
  acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), listenFd, ec);
  if (ec) return fail(utils::LowerFirst(ec.message()), ec.value());
  port = acceptor.local_endpoint(ec).port();
  SetCapLocked();
  return {};
}

void ServerCore::SetCapLocked() {
  maxConnections = bounds.maxConnections;
  if (maxConnections == 0) {
    // Read here rather than at construction, so that a limit raised during
    // start-up counts.
    rlimit limit{};
    maxConnections = ConnectionCap(getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024);
  }
  listening = true;
}

utils::Status ServerCore::Serve() {
  if (auto st = Start(); !st) return st;
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return closing.load(); });
  return utils::Error(utils::ErrorKind::kServerClosed, std::string(kErrServerClosed));
}

utils::Status ServerCore::Start() {
  std::unique_lock lock(mu);
  if (closing) return utils::Error(utils::ErrorKind::kServerClosed, std::string(kErrServerClosed));
  if (!listening) return utils::Error("http: server is not listening");
  if (serving) return utils::Error("http: server is already serving");
  serving = true;
  work.emplace(ioc.get_executor());
  asio::post(acceptor.get_executor(), [this] { DoAccept(); });
  try {
    for (int i = 0; i < ioThreads; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            Diagnose("http: serving thread: {}", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    if (threads.empty()) {
      serving = false;
      work.reset();
      return utils::Error(fmt::format("http: cannot start serving threads: {}", e.what()));
    }
  }
  return {};
}

void ServerCore::DoAccept() {
  if (!acceptor.is_open()) return;
  acceptor.async_accept(asio::make_strand(ioc),
                        [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ServerCore::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    // Out of descriptors with idle connections open, one of them makes room
    // and the waiting client is taken at the next try; without one, running
    // out of descriptors or memory passes in its own time. The listener stays.
    bool freeing = false;
    if (IsOutOfDescriptors(ec)) {
      // Accepting fails so whether or not a client waits: with none, closing
      // a connection would make room for nobody. Wait for one instead.
      if (!ConnectionWaiting()) {
        acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& wec) {
          if (!wec) DoAccept();
        });
        return;
      }
      std::shared_ptr<Session> victim;
      {
        std::lock_guard lock(mu);
        freeing = evicting > 0;
        if (!freeing && !byAge.empty()) {
          victim = TakeOldestLocked();
          freeing = true;
        }
      }
      if (victim) Evict(std::move(victim));
    }
    if (freeing) {
      retryDelay = std::chrono::milliseconds(kAcceptRetryMin);
    } else {
      retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(kAcceptRetryMin)
                                           : std::min<std::chrono::milliseconds>(retryDelay * 2, kAcceptRetryMax);
    }
    Diagnose("http: accept error: {}; retrying in {}ms", utils::LowerFirst(ec.message()), retryDelay.count());
    acceptRetry.expires_after(retryDelay);
    acceptRetry.async_wait([this](const error_code& tec) {
      if (!tec) DoAccept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  error_code ignored;
  // Replies are written whole; no need to hold small segments back.
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  std::vector<std::shared_ptr<Session>> victims;
  {
    std::lock_guard lock(mu);
    sessions.insert(session);
    // A TLS handshake has the request bound to finish in.
    TrackLocked(session->tracked(), tls ? Phase::kReading : Phase::kWaiting);
    // Over the cap, the connections idle the longest make room; the new one
    // is the youngest, so it is never among them.
    while (sessions.size() - evicting > maxConnections && &byAge.front() != &session->tracked()) {
      victims.push_back(TakeOldestLocked());
    }
  }
  for (auto& victim : victims) Evict(std::move(victim));
  session->Start();
  StartSweep();
  DoAccept();
}

bool ServerCore::ConnectionWaiting() {
  pollfd listener{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

void ServerCore::AdjustActive(int delta) {
  std::lock_guard lock(mu);
  AdjustActiveLocked(delta);
}

void ServerCore::AdjustActiveLocked(int delta) {
  if (delta == 0) return;
  active += delta;
  // Only a shutdown waits for the count to reach zero; waking the serving
  // task's wait on every request would cost two context switches each.
  if (active == 0 && closing) cv.notify_all();
}

void ServerCore::Track(Tracked& t, Phase phase, int activeDelta) {
  std::lock_guard lock(mu);
  AdjustActiveLocked(activeDelta);
  TrackLocked(t, phase);
}

void ServerCore::Remove(const std::shared_ptr<Session>& session, int activeDelta) {
  std::lock_guard lock(mu);
  AdjustActiveLocked(activeDelta);
  UntrackLocked(session->tracked());
  sessions.erase(session);
}

void ServerCore::TrackLocked(Tracked& t, Phase phase) {
  // A connection keeps its age while it reads a request: it is only as young
  // as the end of its last answer, however it trickles the next request.
  const bool keepAge = phase == Phase::kReading && t.phase == Phase::kWaiting && t.ageHook.is_linked();
  if (t.waitHook.is_linked()) {
    WaitQueue& queue = t.phase == Phase::kReading ? reading : waiting;
    queue.erase(queue.iterator_to(t));
  }
  if (!keepAge && t.ageHook.is_linked()) byAge.erase(byAge.iterator_to(t));
  ++t.turn;
  t.phase = phase;
  if (phase == Phase::kBusy) return;
  // Read under the lock, so that each queue stays in deadline order.
  const auto now = Clock::now();
  if (phase == Phase::kWaiting) {
    t.deadline = now + bounds.idle;
    waiting.push_back(t);
  } else {
    t.deadline = now + bounds.requestRead;
    reading.push_back(t);
  }
  if (!keepAge) byAge.push_back(t);
}

void ServerCore::UntrackLocked(Tracked& t) {
  if (t.waitHook.is_linked()) {
    WaitQueue& queue = t.phase == Phase::kReading ? reading : waiting;
    queue.erase(queue.iterator_to(t));
  }
  if (t.ageHook.is_linked()) byAge.erase(byAge.iterator_to(t));
}

std::shared_ptr<Session> ServerCore::TakeOldestLocked() {
  Tracked& t = byAge.front();
  UntrackLocked(t);
  ++evicting;
  return t.session.shared_from_this();
}

void ServerCore::Evict(std::shared_ptr<Session> victim) {
  auto executor = victim->Executor();
  asio::post(executor, [victim = std::move(victim)] { victim->Evict(); });
}

void ServerCore::EvictionDone() {
  std::lock_guard lock(mu);
  --evicting;
}

void ServerCore::StartSweep() {
  if (sweeping) return;
  sweeping = true;
  sweep.expires_after(sweepPeriod);
  sweep.async_wait([this](const error_code& ec) { OnSweep(ec); });
}

// Closes the connections whose wait is over its bound, then waits for the
// next deadline, or for one period when that is further: a deadline set
// meanwhile is at least a period away. Stops when no connection is left.
void ServerCore::OnSweep(const error_code& ec) {
  if (ec) {
    sweeping = false;
    return;
  }
  std::vector<std::pair<std::shared_ptr<Session>, std::uint64_t>> expired;
  Clock::time_point next;
  bool any = false;
  {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    next = now + sweepPeriod;
    for (WaitQueue* queue : {&waiting, &reading}) {
      while (!queue->empty() && queue->front().deadline <= now) {
        Tracked& t = queue->front();
        UntrackLocked(t);
        expired.emplace_back(t.session.shared_from_this(), t.turn);
      }
      if (!queue->empty()) next = std::min(next, queue->front().deadline);
    }
    any = !sessions.empty();
  }
  for (auto& [session, turn] : expired) {
    auto executor = session->Executor();
    asio::post(executor, [session = std::move(session), turn = turn] { session->Expire(turn); });
  }
  if (!any) {
    sweeping = false;
    return;
  }
  sweep.expires_at(next);
  sweep.async_wait([this](const error_code& e) { OnSweep(e); });
}

utils::Status ServerCore::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  closing = true;
  cv.notify_all();
  if (!listening) return {};
  if (serving) {
    asio::post(acceptor.get_executor(), [this] {
      error_code ignored;
      acceptor.close(ignored);
      acceptRetry.cancel();
      std::lock_guard closed(mu);
      acceptorClosed = true;
      cv.notify_all();
    });
  } else {
    // Nothing runs the acceptor yet: close it here.
    error_code ignored;
    acceptor.close(ignored);
    acceptorClosed = true;
  }
  for (const auto& session : sessions) {
    asio::post(session->Executor(), [session] { session->CloseIfIdle(); });
  }
  if (!cv.wait_until(lock, deadline, [this] { return active == 0 && acceptorClosed; })) {
    return utils::Error(utils::ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

}  // namespace internal

struct Server::Impl : internal::ServerCore {
  using ServerCore::ServerCore;
};

namespace {
Handler RouterHandler(std::shared_ptr<const Router> router) {
  if (!router) return nullptr;
  return [router = std::move(router)](const Request& req, Reply reply) { router->Serve(req, std::move(reply)); };
}
}  // namespace

Server::Server(std::string address, std::shared_ptr<const Router> router, int ioThreads, ConnectionBounds bounds)
    : impl_(std::make_unique<Impl>(std::move(address), RouterHandler(std::move(router)), ioThreads, [&] {
        ServerOptions options;
        options.bounds = bounds;
        return options;
      }())) {}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), 1, std::move(options))) {}

Server::~Server() = default;

utils::Status Server::ListenAndServe() {
  if (auto st = impl_->Listen(); !st) return st;
  return impl_->Serve();
}

utils::Status Server::Listen() { return impl_->Listen(); }
utils::Status Server::Serve() { return impl_->Serve(); }
utils::Status Server::Start() { return impl_->Start(); }
unsigned short Server::Port() const { return impl_->port; }

utils::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }

}  // namespace http

#include "http/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>

#include "http/wire.h"
#include "utils/text.h"

namespace http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Header, field and body limits: beyond them the request is refused (431
// for the header or one of its fields, 413 for the body) and the connection
// closed, so no client can make the server buffer without end. A field (a
// trailer's included) may be as long as the request record holds one.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxFieldBytes = RequestParser::kLongestField;
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
// An idle connection keeps at most this much read buffer between requests.
constexpr std::size_t kIdleBufferBytes = 64 << 10;
// Before closing after an error reply, unread input is drained for a short
// while so that the kernel does not reset the connection under the reply.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainReadBytes = 4096;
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

bool IsQuietReadError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor ||
         ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

}  // namespace

void RequestParser::on_field_impl(Field name, beast::string_view nameText, beast::string_view value, error_code& ec) {
  if (nameText.size() > fieldLimit_ || value.size() > fieldLimit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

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
    if (!called_.exchange(true)) post(std::nullopt);
  }

  void Deliver(Response&& res) {
    if (called_.exchange(true)) return;  // only the first answer counts
    post(std::move(res));
  }

  // Runs on the handler's thread, not the connection's strand. Peeking is a
  // read-only, non-blocking system call on the descriptor, and the descriptor
  // is still this connection's: between dispatch and the answer the session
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
  void post(std::optional<Response> res) {
    std::shared_ptr<Session> session = session_.lock();
    if (!session) return;
    auto deliver = [session, id = id_](std::optional<Response>&& res) {
      if (res) {
        session->onReply(id, std::move(*res));
      } else {
        session->onAbandoned(id);
      }
    };
    // A handler that answers at once, on the connection's own strand, is
    // answered there: the context is running, and a post would cost another
    // turn of the I/O loop. A dropped reply still goes through the loop, so
    // that a handler that throws is reported while its connection is open.
    if (res && session->onStrand()) {
      deliver(std::move(res));
      return;
    }
    std::lock_guard lock(gate_->mu);
    if (!gate_->open) return;
    asio::post(session->executor(),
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

std::vector<std::shared_ptr<Session>> Session::Admit(std::size_t cap) {
  // A TLS handshake has the request bound to finish in.
  auto admitted = table_.Admit(shared_from_this(), context_.tls ? Phase::Reading : Phase::Waiting, cap);
  entry_ = admitted.entry;
  turn_ = admitted.turn;
  return std::move(admitted.victims);
}

void Session::Start() {
  asio::post(executor(), [self = shared_from_this()] { self->onStart(); });
}

void Session::CloseIfIdle() {
  asio::post(executor(), [self = shared_from_this()] {
    if (self->state_ == State::Idle || self->state_ == State::Lingering || self->state_ == State::Handshake) {
      self->close();
    }
  });
}

void Session::Expire(std::uint64_t turn) {
  asio::post(executor(), [self = shared_from_this(), turn] { self->onExpire(turn); });
}

void Session::Evict() {
  asio::post(executor(), [self = shared_from_this()] { self->onEvict(); });
}

bool Session::onStrand() {
  const auto* strand = socket_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

void Session::onStart() {
  if (context_.tls) {
    startTls();
    return;
  }
  // Answers are first written straight from the handler's stack; the write
  // must then not block when the client's window is full.
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    close();
    return;
  }
  doRead();
}

// The connection may have moved on since; then the expiry is stale.
void Session::onExpire(std::uint64_t turn) {
  if (turn != turn_ || !waitsOnClient()) return;
  if (answerWaits_) {
    abort();
  } else {
    close();
  }
}

// A request that reached its handler in the meantime keeps its connection,
// and so does one whose answer has been taken whole since.
void Session::onEvict() {
  if (answerWaits_) {
    abort();
  } else if (waitsOnClient()) {
    close();
  } else if (entry_ != nullptr) {
    table_.Spare(*entry_);
  }
}

// A TLS connection is under the request bound from its accept (the table
// has it so) until its handshake is over. Its first byte says whether the
// client speaks TLS at all: plain HTTP is told so in the clear.
void Session::startTls() {
  state_ = State::Handshake;
  tlsContext_ = context_.tls->ForNewConnection();
  if (!tlsContext_) {
    close();
    return;
  }
  doFirstByte();
}

// The first bytes are read rather than peeked at: a TLS client's hello is
// then handed to the handshake as it came, which saves the peek and a turn
// through the I/O loop.
void Session::doFirstByte() {
  socket_.async_read_some(buffer_.prepare(kTlsIdleReadBytes),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->buffer_.commit(n);
                            self->onFirstByte(ec);
                          });
}

void Session::onFirstByte(const error_code& ec) {
  if (state_ != State::Handshake) return;
  if (ec || buffer_.size() == 0) {
    close();
    return;
  }
  const unsigned char byte = *static_cast<const unsigned char*>(buffer_.data().data());
  if (byte == kTlsHandshakeRecord) {
    tls_.emplace(socket_, *tlsContext_);
    tls_->async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                          // Variadic: the stream's constraint checks the handler
                          // against the unbuffered handshake's signature.
                          [self = shared_from_this()](const error_code& hec, auto... used) {
                            (self->buffer_.consume(used), ...);
                            self->onHandshake(hec);
                          });
    return;
  }
  // A request line starts with an upper-case method name.
  if (byte >= 'A' && byte <= 'Z') {
    replyError(Status::bad_request, kHttpToHttps);
    return;
  }
  close();
}

void Session::onHandshake(const error_code& ec) {
  if (state_ != State::Handshake) return;
  if (ec) {
    if (ec != asio::error::operation_aborted && ec != asio::error::eof) {
      error_code ignored;
      auto peer = socket_.remote_endpoint(ignored);
      DiagnoseLimited(context_.gates.tlsHandshake, "TLS handshake errors", "http: TLS handshake error from {}:{}: {}",
                      peer.address().to_string(), peer.port(), utils::LowerFirst(ec.message()));
    }
    close();
    return;
  }
  enterPhase(Phase::Waiting);
  doRead();
}

int Session::takeActive(bool active) {
  if (active == active_) return 0;
  active_ = active;
  return active ? 1 : -1;
}

void Session::setActive(bool active) { table_.AdjustActive(takeActive(active)); }

void Session::enterPhase(Phase phase, int activeDelta) {
  if (entry_ == nullptr) return;  // closed: out of the table
  listed_ = phase != Phase::Busy;
  turn_ = table_.Enter(*entry_, phase, activeDelta);
}

void Session::doRead() {
  if (context_.closing) {
    close();
    return;
  }
  if (buffer_.size() > 0) {  // a pipelined request is already here
    doReadHeader();
    return;
  }
  if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
  state_ = State::Idle;
  const std::size_t size = tls_ ? kTlsIdleReadBytes : std::max(kIdleReadBytes, buffer_.capacity());
  withStream([this, size](auto& stream) {
    stream.async_read_some(buffer_.prepare(size), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->state_ != State::Idle) return;
      self->buffer_.commit(n);
      self->onReadable(ec);
    });
  });
}

void Session::onReadable(const error_code& ec) {
  if (state_ != State::Idle) return;
  if (ec) {
    close();
    return;
  }
  doReadHeader();
}

void Session::doReadHeader() {
  state_ = State::Reading;
  enterPhase(Phase::Reading, takeActive(true));
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->SetFieldLimit(kMaxFieldBytes);
  parser_->body_limit(kMaxBodyBytes);
  {
    // The header is usually whole in what the idle read brought, in the
    // clear and over TLS: parsing it here saves the read operation's
    // completion a turn through the loop.
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more) {
      onHeader(ec);
      return;
    }
  }
  withStream([this](auto& stream) {
    bhttp::async_read_header(stream, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  });
}

// The read completions below may have been queued before the connection was
// closed under them (by its bound, the cap or a shutdown): the request then
// goes no further.

void Session::onHeader(const error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec) {
    onReadError(ec);
    return;
  }
  // Most requests end with their header; another read would only post a
  // completion through the I/O loop.
  if (parser_->is_done()) {
    dispatch();
    return;
  }
  const auto& msg = parser_->get();
  auto expect = msg.find(Field::expect);
  if (msg.version() == 11 && expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
    doContinue();
    return;
  }
  doReadBody();
}

// The client waits for this before it sends the body.
void Session::doContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  withStream([this](auto& stream) {
    asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onContinue(ec); });
  });
}

void Session::onContinue(const error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec) {
    close();
    return;
  }
  doReadBody();
}

void Session::doReadBody() {
  withStream([this](auto& stream) {
    bhttp::async_read(stream, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onBody(ec); });
  });
}

void Session::onBody(const error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec) {
    onReadError(ec);
    return;
  }
  dispatch();
}

void Session::onReadError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    replyError(Status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    replyError(Status::payload_too_large, "413 Request Entity Too Large");
  } else if (IsQuietReadError(ec)) {
    close();
  } else {
    replyError(Status::bad_request, "400 Bad Request");
  }
}

void Session::dispatch() {
  state_ = State::Handling;
  enterPhase(Phase::Busy);
  req_ = std::make_shared<Request>(parser_->release());
  parser_.reset();
  keepAlive_ = req_->keep_alive();
  head_ = req_->method() == bhttp::verb::head;
  version_ = req_->version();
  const std::uint64_t id = ++requestId_;
  auto state = std::make_shared<ReplyState>(context_.gate, weak_from_this(), req_, id, socket_.native_handle(),
                                            tls_.has_value());
  Reply reply([state](Response&& res) { state->Deliver(std::move(res)); }, [state] { return state->ClientGone(); });
  try {
    if (context_.handler) {
      context_.handler(*req_, std::move(reply));
    } else {
      reply(NotFound(*req_));
    }
  } catch (const std::exception& e) {
    // A failing handler costs its own connection only; its reply, if it never
    // answered, is dropped with it and the connection closes.
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    DiagnoseLimited(context_.gates.handlerFailed, "handler failures", "http: handler failed serving {}:{}: {}",
                    peer.address().to_string(), peer.port(), e.what());
  }
}

void Session::onReply(std::uint64_t id, Response&& res) {
  if (id != requestId_ || state_ != State::Handling) return;
  doWrite(std::move(res));
}

// The handler dropped its reply without answering: nothing will ever be
// written for this request, so the connection cannot go on.
void Session::onAbandoned(std::uint64_t id) {
  if (id != requestId_ || state_ != State::Handling) return;
  close();
}

void Session::replyError(Status status, std::string_view text) {
  Request plain;
  plain.version(11);
  head_ = false;
  keepAlive_ = false;
  version_ = 11;
  doWrite(PlainError(plain, status, text));
}

void Session::doWrite(Response res) {
  state_ = State::Writing;
  const bool keep = finish(res);
  res_.emplace(std::move(res));
  if (tls_) {
    // The TLS layer writes in its own time: the answer waits on the client
    // from the start. Header and body leave as one buffer, as the stream
    // writes one buffer at a time: one record when they fit in one.
    answerWaits();
    header_.clear();
    AppendHeader(*res_, header_);
    header_.append(res_->body());
    asio::async_write(
        *tls_, asio::buffer(header_),
        [self = shared_from_this(), keep](const error_code& ec, std::size_t) { self->onWrite(ec, keep); });
    return;
  }
  if (!socket_.non_blocking()) {
    answerWaits();
    // Header and body leave in one gathered write.
    withStream([this, keep](auto& stream) {
      bhttp::async_write(stream, *res_, [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
        self->onWrite(ec, keep);
      });
    });
    return;
  }
  // An error answer to a request that never reached a handler.
  if (listed_) enterPhase(Phase::Busy);
  writeAtOnce(keep);
}

bool Session::finish(Response& res) {
  // A handler asks to close with "Connection: close", whatever its version.
  res.version(11);
  const bool keep = keepAlive_ && res.keep_alive() && !context_.closing;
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
  for (const auto& [name, value] : context_.headers) {
    if (res.find(name) == res.end()) res.set(name, value);
  }
  return keep;
}

// In the clear the answer is written at once, header and body in one
// gathered write, and the connection goes on from here: a completion
// through the I/O loop would cost it a poll of its own. What the socket
// does not take now is left to the asynchronous write.
void Session::writeAtOnce(bool keep) {
  header_.clear();
  AppendHeader(*res_, header_);
  const std::array<asio::const_buffer, 2> whole{asio::buffer(header_), asio::buffer(res_->body())};
  error_code ec;
  const std::size_t sent = socket_.write_some(whole, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      (!ec && sent < header_.size() + res_->body().size())) {
    writeRest(ec ? 0 : sent, keep);
    return;
  }
  if (syncTurns_ >= kMaxSyncTurns) {
    asio::post(executor(), [self = shared_from_this(), ec, keep] { self->onWrite(ec, keep); });
    return;
  }
  auto self = shared_from_this();
  ++syncTurns_;
  onWrite(ec, keep);
  --syncTurns_;
}

// The part of the answer the socket has not taken yet leaves as it drains.
// The socket takes no more than kMaxUnsentBytes beyond what is in flight (the
// listener set it so), so a client that does not read stops its connection
// here: no further request is read until this answer has left.
void Session::writeRest(std::size_t sent, bool keep) {
  answerWaits();
  std::array<asio::const_buffer, 2> rest{asio::buffer(header_), asio::buffer(res_->body())};
  if (sent < header_.size()) {
    rest[0] += sent;
  } else {
    rest[1] += sent - header_.size();
    rest[0] = asio::const_buffer();
  }
  asio::async_write(socket_, rest,
                    [self = shared_from_this(), keep](const error_code& ec, std::size_t) { self->onWrite(ec, keep); });
}

void Session::answerWaits() {
  answerWaits_ = true;
  enterPhase(Phase::Writing);
}

void Session::onWrite(const error_code& ec, bool keep) {
  if (state_ == State::Closed) return;
  res_.reset();
  req_.reset();
  const bool waited = std::exchange(answerWaits_, false);
  if (ec) {
    close();
    return;
  }
  if (!keep) {
    // The linger has a bound of its own.
    if (waited) enterPhase(Phase::Busy);
    linger();
    return;
  }
  enterPhase(Phase::Waiting, takeActive(false));
  doRead();
}

void Session::linger() {
  state_ = State::Lingering;
  setActive(false);
  if (tls_ && buffer_.size() == 0) {
    // The close alert goes out now. A client with nothing more in flight
    // has all it will read: it is closed at once, not after a wait for its
    // own alert (a timer, a wake-up and a read per connection). One still
    // sending lingers as below, so that no reset cuts the answer short.
    error_code sec;
    socket_.non_blocking(true, sec);
    if (!sec) tls_->shutdown(sec);
    if (!sec || sec == asio::error::would_block || sec == asio::error::eof ||
        sec == asio::ssl::error::stream_truncated) {
      unsigned char byte = 0;
      if (::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        close();
        return;
      }
    }
  }
  lingerTimer_.emplace(executor());
  lingerTimer_->expires_after(kLingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->close();
  });
  if (tls_) {
    // TLS ends with its own alert; waiting for the client's reads and
    // drops what it still sends, as the drain below does in the clear.
    tls_->async_shutdown([self = shared_from_this()](const error_code&) {
      if (self->state_ == State::Lingering) self->close();
    });
    return;
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  doDrain();
}

// Unread input is read into the request buffer and thrown away.
void Session::doDrain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kDrainReadBytes),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onDrain(ec, n); });
}

void Session::onDrain(const error_code& ec, std::size_t n) {
  if (state_ != State::Lingering) return;
  drained_ += n;
  if (ec || drained_ > kLingerBytes) {
    close();
    return;
  }
  doDrain();
}

void Session::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (lingerTimer_) lingerTimer_->cancel();
  const int activeDelta = takeActive(false);
  if (SessionTable::Entry* entry = std::exchange(entry_, nullptr)) table_.Remove(*entry, activeDelta);
}

void Session::abort() {
  if (state_ == State::Closed) return;
  const ::linger reset{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

}  // namespace http::internal

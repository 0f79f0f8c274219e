// One connection: a request is read, handed to the handler, and the next one
// is read only after the answer has been written, all on the socket's own
// strand. Over TLS the client's first byte is looked at and the handshake
// completed first, under the request bound. A handler may answer later and
// from any thread: its Reply reaches the strand through the server's
// ReplyGate.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/bounds.h"
#include "http/connection_table.h"
#include "http/tls_source.h"
#include "http/types.h"
#include "http/wire.h"

namespace http::internal {

class Session;
class ReplyState;
using SessionTable = ConnectionTable<std::shared_ptr<Session>>;

// Replies reach the I/O threads through this gate; the server closes it
// before its io_context goes away, so a late reply is dropped, never posted
// into a dead context.
struct ReplyGate {
  std::mutex mu;
  bool open = true;
};

// The request parser, which refuses a field too long for the request record
// as it refuses a header over its limit: the HTTP library keeps each field's
// sizes in 16 bits and would throw instead, leaving the client unanswered.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // The longest name or value a field of the record can hold.
  static constexpr std::size_t kLongestField = 65535 - 2;

  // Longer fields are refused (the header limit's error); at most
  // kLongestField.
  void SetFieldLimit(std::size_t bytes) { fieldLimit_ = std::min(bytes, kLongestField); }

 private:
  void on_field_impl(Field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     boost::system::error_code& ec) override;

  std::size_t fieldLimit_ = kLongestField;
};

// What the sessions of one server share: fixed for the server's life, but
// for the closing flag and the diagnostics' counts.
struct SessionContext {
  Handler handler;                        // null: every request is answered 404
  std::shared_ptr<TlsContextSource> tls;  // set: every connection is TLS
  // Added to every answer that does not set the same field itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // What the table holds the connections to, and the cap the listener fixes.
  ConnectionBounds bounds;
  std::atomic<bool> closing{false};  // set once: no further request is read
  std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();
  mutable DiagnosticGates gates{};  // safe from any thread
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  Session(const SessionContext& context, SessionTable& table, Socket socket)
      : context_(context), table_(table), socket_(std::move(socket)) {}

  // Enters the table, once and before Start. Returns the connections the
  // cap chose to make room, for the caller to evict.
  std::vector<std::shared_ptr<Session>> Admit(std::size_t cap);

  // Each of these posts to the connection's strand and does the rest there.
  void Start();
  // Shutdown closes connections that wait for a request at once.
  void CloseIfIdle();
  // The sweep found the wait that began with the given turn over its bound.
  void Expire(std::uint64_t turn);
  // Chosen by the cap to make room.
  void Evict();

 private:
  friend ReplyState;
  enum class State { Handshake, Idle, Reading, Handling, Writing, Lingering, Closed };

  Socket::executor_type executor() { return socket_.get_executor(); }
  // True on a thread that runs this connection's handlers right now.
  bool onStrand();
  // No request, or one whose handler has not been called yet, or an answer
  // the client has yet to take.
  bool waitsOnClient() const {
    return state_ == State::Idle || state_ == State::Reading || state_ == State::Handshake || answerWaits_;
  }

  // Runs f on the stream the connection speaks: the socket itself, or TLS
  // over it. Plain connections keep their single gathered write per answer.
  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  void onStart();
  void onExpire(std::uint64_t turn);
  void onEvict();

  // The TLS start: first byte, then handshake.
  void startTls();
  void doFirstByte();
  void onFirstByte(const boost::system::error_code& ec);
  void onHandshake(const boost::system::error_code& ec);

  // The change to the server's active count that setting active_ makes.
  int takeActive(bool active);
  void setActive(bool active);
  void enterPhase(Phase phase, int activeDelta = 0);

  // A request: wait for it, its header, any body, the handler.
  void doRead();
  void onReadable(const boost::system::error_code& ec);
  void doReadHeader();
  void onHeader(const boost::system::error_code& ec);
  void doContinue();
  void onContinue(const boost::system::error_code& ec);
  void doReadBody();
  void onBody(const boost::system::error_code& ec);
  void onReadError(const boost::system::error_code& ec);
  void dispatch();
  void onReply(std::uint64_t id, Response&& res);
  void onAbandoned(std::uint64_t id);

  // Its answer: the connection's own fields, then the bytes.
  void replyError(Status status, std::string_view text);
  void doWrite(Response res);
  // Adds the connection's own fields to an answer: version, keep-alive,
  // length, Date and the configured headers. Returns whether the
  // connection stays open after it.
  bool finish(Response& res);
  void writeAtOnce(bool keep);
  void writeRest(std::size_t sent, bool keep);
  // The socket took only part of the answer: the rest waits on the client,
  // under the write bound.
  void answerWaits();
  void onWrite(const boost::system::error_code& ec, bool keep);

  // The end: a grace period for unread input, then the close.
  void linger();
  void doDrain();
  void onDrain(const boost::system::error_code& ec, std::size_t n);
  void close();
  // Closes with a reset, so that what the client never took is dropped at
  // once rather than kept in the kernel for it.
  void abort();

  const SessionContext& context_;
  SessionTable& table_;
  SessionTable::Entry* entry_ = nullptr;  // from Admit to close
  std::uint64_t turn_ = 0;                // the one the current phase began with
  bool listed_ = true;                    // in the table's queues, as it is from its admission
  Socket socket_;
  // Held for the connection's life: its verification callback lives in it.
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::optional<boost::beast::ssl_stream<Socket&>> tls_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Request> req_;
  std::optional<Response> res_;
  // The header of the answer being written in the clear; kept between
  // answers so that its room is allocated once per connection.
  std::string header_;
  std::optional<boost::asio::steady_timer> lingerTimer_;
  std::size_t drained_ = 0;
  int syncTurns_ = 0;  // answers written at once, nested on this stack
  State state_ = State::Idle;
  bool active_ = false;
  bool answerWaits_ = false;  // in the write phase, from answerWaits to onWrite
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::uint64_t requestId_ = 0;
};

}  // namespace http::internal

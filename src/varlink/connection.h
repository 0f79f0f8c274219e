// A varlink client over a unix stream socket: each message is one JSON
// object followed by a NUL byte. A call is {"method":..., "parameters":{...}}
// (with "more":true the server may answer with several replies, each but the
// last marked "continues":true); a reply carries "parameters", or "error"
// with the error's name and its parameters. An error reply is a value the
// caller reads, not a failure of the connection.
//
// Every wait ends at a deadline the caller gives, and what one message may
// cost is bounded: a peer that stalls, cuts a reply short, sends garbage or
// sends without end costs the caller at most its deadline and the bound.
// A connection serves one thread; it may be driven by the blocking calls
// (Send, Receive, Call) or, from an event loop, by its descriptor and the
// non-blocking steps (Flush, TryReceive).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/fd.h"
#include "utils/result.h"
#include "varlink/framing.h"
#include "varlink/json.h"

namespace varlink {

using Deadline = std::chrono::steady_clock::time_point;

// The error names of the protocol itself (org.varlink.service), which any
// varlink server may answer any call with.
inline constexpr std::string_view kMethodNotFound = "org.varlink.service.MethodNotFound";
inline constexpr std::string_view kInterfaceNotFound = "org.varlink.service.InterfaceNotFound";
inline constexpr std::string_view kPermissionDenied = "org.varlink.service.PermissionDenied";
inline constexpr std::string_view kInvalidParameter = "org.varlink.service.InvalidParameter";
inline constexpr std::string_view kServiceErrors = "org.varlink.service.";

// One message from the server.
struct Reply {
  // The error's name ("org.varlink.service.PermissionDenied"), when the call
  // failed.
  std::optional<std::string> error;
  // Always an object: empty when the message had none.
  Json parameters = Json(Json::Object{});
  // More replies to the same call follow.
  bool continues = false;
};

// What a message over the bound does to the connection.
enum class Oversized {
  // The reply that was awaited cannot be read: the connection fails.
  Fail,
  // It is passed over (its bytes read and dropped up to its NUL) and
  // counted, and the next one is read: for a long-lived stream of messages,
  // where one too large must not cost the rest.
  Skip,
};

struct ConnectionOptions {
  // The longest message read, NUL excluded.
  std::size_t maxMessage = std::size_t{1} << 20;
  Oversized oversized = Oversized::Fail;
  // Nesting allowed inside one message.
  std::size_t maxDepth = 64;
};

class Connection {
 public:
  // Connects to the socket at path, waiting at most until deadline (a full
  // listen queue is tried again until then). A failure carries the errno of
  // connect(2) as its code: ENOENT (no socket), ECONNREFUSED (no server),
  // EACCES (not allowed to), and DeadlineExceeded when the time ran out.
  static utils::Result<Connection> Connect(const std::string& path, Deadline deadline, ConnectionOptions options = {});

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Queues one call and writes it, waiting at most until deadline for room.
  // oneway: the server sends no reply. more: it may send several.
  utils::Status Send(std::string_view method, const Json& parameters, Deadline deadline, bool more = false,
                     bool oneway = false);
  // The next reply, waiting at most until deadline. A peer that closes
  // before a whole message, a message that is not a reply, and (under
  // Oversized::Fail) one over the bound are failures; the connection is of
  // no further use after any failure.
  utils::Result<Reply> Receive(Deadline deadline);
  // Send and Receive: one call and its (first) reply.
  utils::Result<Reply> Call(std::string_view method, const Json& parameters, Deadline deadline);

  // For an event loop: poll the descriptor for POLLIN, and for POLLOUT while
  // Writing().
  int Fd() const { return fd_.Get(); }
  bool Writing() const { return written_ < out_.size(); }
  // Queues a call without writing it; Flush writes.
  void Queue(std::string_view method, const Json& parameters, bool more = false, bool oneway = false);
  // Writes what the socket takes now.
  utils::Status Flush();
  // A reply when a whole one has arrived, reading what the socket holds now
  // without waiting; nothing when none is complete yet.
  utils::Result<std::optional<Reply>> TryReceive();

  // Messages over the bound passed over so far (Oversized::Skip).
  std::uint64_t Skipped() const { return reader_.Skipped(); }
  // Part of a message has arrived (or is being passed over) and not its end:
  // for a caller that bounds how long a message may take to arrive.
  bool Partial() const { return reader_.Partial(); }

 private:
  Connection(utils::Fd fd, ConnectionOptions options);
  // A reply from a message already read, if there is one.
  utils::Result<std::optional<Reply>> nextBuffered();
  // One read of what is there; at the end of the stream, ended_ is set.
  utils::Status readSome();

  utils::Fd fd_;
  ConnectionOptions options_;
  MessageReader reader_;
  std::string out_;
  std::size_t written_ = 0;
  bool ended_ = false;  // the peer closed its side
};

// A message's text as the reply it stands for; refused when it is not a
// JSON object, or its "error", "parameters" or "continues" are of the wrong
// kind.
utils::Result<Reply> DecodeReply(std::string_view message, std::size_t maxDepth = 64);

// A call's text, NUL excluded.
std::string EncodeCall(std::string_view method, const Json& parameters, bool more = false, bool oneway = false);

}  // namespace varlink

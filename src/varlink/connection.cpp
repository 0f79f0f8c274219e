/*
 * Carries varlink calls and replies over a non-blocking unix socket. Queue appends a call to out_,
 * and Flush moves written_ forward as the socket takes bytes. Received bytes go into reader_,
 * which cuts them into messages for DecodeReply. The blocking calls are loops of those same steps
 * around waitFor, so both ways of use share one set of buffers. Replies are handed out in stream
 * order with nothing tying them to a call, so one call's replies must be read before those of the
 * next.
 */
#include "varlink/connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace varlink {
namespace {

utils::Error deadlineExceeded(std::string_view what) {
  return utils::Error(utils::ErrorKind::DeadlineExceeded, fmt::format("{}: deadline exceeded", what));
}

// Waits for events on fd until deadline: true when they came, false when
// the time ran out.
utils::Result<bool> waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The timeout is worked out anew from the fixed deadline on each round, so interruptions by
    // signals do not lengthen the wait.
    const int ready = ::poll(&p, 1, utils::PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return utils::Error("poll: " + utils::ErrnoText(err), err);
    }
    // This also holds when poll reports only an error or a hang-up; the caller's next send or recv
    // then finds out which.
    if (ready > 0) return true;
    // A timeout clipped to INT_MAX milliseconds is not the deadline yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

Connection::Connection(utils::Fd fd, ConnectionOptions options)
    : fd_(std::move(fd)), options_(options), reader_(options.maxMessage) {}

utils::Result<Connection> Connection::Connect(const std::string& path, Deadline deadline, ConnectionOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves room for a closing NUL, which the zeroed addr supplies. On Linux sun_path
  // has 108 bytes, so the longest path is 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return utils::Error(fmt::format("connect {}: the path is not one a unix socket can have", path), ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so that a full or empty socket shows up as EAGAIN and the waiting is done in
  // waitFor, where the deadline applies.
  utils::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    const int err = errno;
    return utils::SysError("socket", "AF_UNIX", err);
  }
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // A full listen queue: a unix socket gives no event to wait for, so it
    // is tried again shortly.
    if (err == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return deadlineExceeded("connect " + path);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return utils::SysError("connect", path, err);
  }
  return Connection(std::move(fd), options);
}

std::string EncodeCall(std::string_view method, const Json& parameters, bool more, bool oneway) {
  Json::Object call{{"method", Json(method)}, {"parameters", parameters}};
  if (more) call.emplace_back("more", Json(true));
  if (oneway) call.emplace_back("oneway", Json(true));
  return WriteJson(Json(std::move(call)));
}

void Connection::Queue(std::string_view method, const Json& parameters, bool more, bool oneway) {
  // The buffer is reset only once all of it is written. Otherwise the new call goes behind the
  // unsent tail, which keeps a half-sent message in one piece.
  if (written_ == out_.size()) {
    out_.clear();
    written_ = 0;
  }
  out_ += EncodeCall(method, parameters, more, oneway);
  out_ += '\0';
}

utils::Status Connection::Flush() {
  while (written_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the process.
    const ssize_t n = ::send(fd_.Get(), out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // A full socket counts as success here: the caller tells it from a finished write by
      // Writing().
      if (err == EAGAIN) return {};
      return utils::Error("send: " + utils::ErrnoText(err), err);
    }
    // send may take only a part: with 100 bytes queued and 60 taken, the next round starts at byte
    // 60.
    written_ += static_cast<std::size_t>(n);
  }
  return {};
}

utils::Status Connection::Send(std::string_view method, const Json& parameters, Deadline deadline, bool more,
                               bool oneway) {
  Queue(method, parameters, more, oneway);
  for (;;) {
    // Writing comes before waiting, so a call the socket takes at once succeeds even when the
    // deadline has passed.
    if (auto st = Flush(); !st) return st;
    if (!Writing()) return {};
    auto ready = waitFor(fd_.Get(), POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return deadlineExceeded("send");
  }
}

utils::Result<Reply> DecodeReply(std::string_view message, std::size_t maxDepth) {
  auto json = ParseJson(message, JsonLimits{message.size(), maxDepth});
  if (!json) return utils::Error("not a varlink reply: " + json.error().Text());
  if (json->AsObject() == nullptr) return utils::Error("not a varlink reply: not a JSON object");
  // Fields the message lacks keep their defaults, so "{}" decodes as a successful reply with empty
  // parameters that is the last of its call.
  Reply reply;
  if (const Json* e = json->Find("error"); e != nullptr) {
    if (e->AsString() == nullptr) return utils::Error("not a varlink reply: \"error\" is not a string");
    reply.error = *e->AsString();
  }
  if (const Json* p = json->Find("parameters"); p != nullptr) {
    // Some servers write null for no parameters.
    if (p->AsObject() != nullptr) {
      reply.parameters = *p;
    } else if (!p->IsNull()) {
      return utils::Error("not a varlink reply: \"parameters\" is not an object");
    }
  }
  if (const Json* c = json->Find("continues"); c != nullptr) {
    if (!c->AsBool()) return utils::Error("not a varlink reply: \"continues\" is not true or false");
    reply.continues = *c->AsBool();
  }
  return reply;
}

utils::Result<std::optional<Reply>> Connection::nextBuffered() {
  for (;;) {
    auto frame = reader_.Next();
    if (!frame) return std::optional<Reply>();
    if (frame->kind == MessageReader::Frame::Kind::Oversized) {
      // reader_ has already counted the message, so passing over it is all that is left to do.
      if (options_.oversized == Oversized::Skip) continue;
      return utils::Error(fmt::format("a reply longer than {} bytes", options_.maxMessage));
    }
    auto reply = DecodeReply(frame->text, options_.maxDepth);
    if (!reply) return reply.error();
    return std::optional<Reply>(std::move(*reply));
  }
}

utils::Status Connection::readSome() {
  // Big enough that a large reply takes few reads, small enough for any
  // thread's stack.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      reader_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
      return {};
    }
    if (n == 0) {
      // The end is only noted, not returned as an error, so that TryReceive can still hand out
      // replies that came before it.
      ended_ = true;
      return {};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) return {};
    return utils::Error("recv: " + utils::ErrnoText(err), err);
  }
}

utils::Result<std::optional<Reply>> Connection::TryReceive() {
  // One read at most: a peer sending without pause cannot keep the loop here.
  if (auto buffered = nextBuffered(); !buffered || *buffered) return buffered;
  if (!ended_) {
    if (auto read = readSome(); !read) return read.error();
    if (auto buffered = nextBuffered(); !buffered || *buffered) return buffered;
  }
  // Looked at only once the buffer has no whole reply: one sent just before the close is returned,
  // and a later call reports the end.
  if (ended_) {
    return utils::Error(reader_.Partial() ? "the server closed the connection inside a reply"
                                          : "the server closed the connection");
  }
  return std::optional<Reply>();
}

utils::Result<Reply> Connection::Receive(Deadline deadline) {
  for (;;) {
    // Tried before any look at the clock, so a reply already at hand is returned even after the
    // deadline.
    auto got = TryReceive();
    if (!got) return got.error();
    if (*got) return std::move(**got);
    // A peer that never stops sending, and never ends a message, is cut off
    // here: poll would never let the time run out.
    if (std::chrono::steady_clock::now() >= deadline) return deadlineExceeded("receive");
    auto ready = waitFor(fd_.Get(), POLLIN, deadline);
    if (!ready) return ready.error();
    if (!*ready) return deadlineExceeded("receive");
  }
}

utils::Result<Reply> Connection::Call(std::string_view method, const Json& parameters, Deadline deadline) {
  // Both halves share one point in time: with five seconds to go, a send that takes two leaves
  // three for the reply.
  if (auto st = Send(method, parameters, deadline); !st) return st.error();
  return Receive(deadline);
}

}  // namespace varlink

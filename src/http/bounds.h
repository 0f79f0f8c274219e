// How long a connection may keep the server waiting on its client, and how
// many may be open at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// None of the bounds ever cuts a request whose handler has been called: a
// handler may take as long as it needs, and its connection is closed by
// neither bound nor cap until its answer is on its way. The client then has
// the write bound to take it.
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
  // An answer the socket could not take at once: from then until its last
  // byte is taken. The same as a request gets to arrive; a client that does
  // not read its answers, or reads them slower than any real link carries
  // them, is cut when it runs out.
  static constexpr std::chrono::milliseconds kDefaultAnswerWrite = kDefaultRequestRead;

  std::chrono::milliseconds requestRead = kDefaultRequestRead;
  std::chrono::milliseconds idle = kDefaultIdle;
  std::chrono::milliseconds answerWrite = kDefaultAnswerWrite;
  // Open connections beyond which one is closed to make room for a new one:
  // the one idle the longest (no request, or a request not yet whole), or
  // when none is idle, the one whose answer has waited on its client the
  // longest. 0 takes ConnectionCap of the soft descriptor limit in force
  // when Listen runs.
  std::size_t maxConnections = 0;
};

// Answers a connection's socket holds that have not left for the client yet
// (the kernel's unsent bytes, beyond what is in flight): past this, the
// socket takes no more and the connection reads no further request until
// the client takes what is there. Far above any one small answer; a large one
// is written in steps of about this much.
inline constexpr int kMaxUnsentBytes = 64 << 10;

// Descriptors kept back from connections for the rest of the process:
// standard streams, the listener, the I/O loop's own, the log and its
// rotation, and each running scrape's pipe to its tool.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// The connection cap for a soft descriptor limit: the limit less
// kReservedDescriptors, or half of it for a limit under twice that.
std::size_t ConnectionCap(std::uint64_t descriptorLimit);

}  // namespace http

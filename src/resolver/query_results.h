// What systemd-resolved's query stream says of each lookup it completes
// (io.systemd.Resolve.Monitor.SubscribeQueryResults, since 252): how it
// ended, the answer code of a failure, the DNSSEC result of a validation
// that failed (256 and later), and the questions asked. A message names the
// host's lookups too, which are never kept: only these four, each one of a
// fixed list of values, so what is counted does not grow with what the host
// looks up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "varlink/json.h"

namespace resolver {

inline constexpr std::string_view kSubscribeQueryResults = "io.systemd.Resolve.Monitor.SubscribeQueryResults";

// The value every list below ends with, for what this build does not know.
inline constexpr std::string_view kOtherLabel = "other";

// A completed lookup's states, as the resolver writes them. Its two states
// of a lookup still running ("pending", "validating") are never sent, so
// one arriving counts as other.
inline constexpr std::array<std::string_view, 16> kQueryStates = {
    "success",
    "rcode-failure",
    "timeout",
    "attempts-max-reached",
    "no-servers",
    "invalid-reply",
    "errno",
    "aborted",
    "dnssec-failed",
    "no-trust-anchor",
    "rr-type-unsupported",
    "network-down",
    "not-found",
    "no-source",
    "stub-loop",
    kOtherLabel,
};

// A number with its name: answer codes, record types.
struct NamedCode {
  std::int64_t code;
  std::string_view name;
};

// The failure answer codes with names (RFC 1035, 2136, 2845, 2930, 6891,
// 7873, 8490), then other.
inline constexpr std::array<NamedCode, 20> kRcodes = {{
    {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},     {5, "REFUSED"},
    {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},    {10, "NOTZONE"},
    {11, "DSOTYPENI"}, {16, "BADVERS"}, {17, "BADKEY"},   {18, "BADTIME"},   {19, "BADMODE"},
    {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"}, {-1, kOtherLabel},
}};

// The record types counted by name, then other.
inline constexpr std::array<NamedCode, 16> kRecordTypes = {{
    {1, "A"},
    {28, "AAAA"},
    {5, "CNAME"},
    {15, "MX"},
    {16, "TXT"},
    {33, "SRV"},
    {12, "PTR"},
    {2, "NS"},
    {6, "SOA"},
    {65, "HTTPS"},
    {64, "SVCB"},
    {257, "CAA"},
    {43, "DS"},
    {48, "DNSKEY"},
    {255, "ANY"},
    {-1, kOtherLabel},
}};

// The resolver's DNSSEC results a validation can fail with, as it writes
// them, then other.
inline constexpr std::array<std::string_view, 11> kDnssecResults = {
    "invalid",          "signature-expired", "unsupported-algorithm", "no-signature",     "missing-key", "unsigned",
    "failed-auxiliary", "nsec-mismatch",     "incompatible-server",   "upstream-failure", kOtherLabel,
};

// One completed lookup, as indexes into the lists above.
struct QueryResult {
  std::size_t state = kQueryStates.size() - 1;
  // With rcode-failure only.
  std::optional<std::size_t> rcode;
  // With dnssec-failed, when the resolver says why (256 and later).
  std::optional<std::size_t> dnssecResult;
  // How many of the questions were of each type.
  std::array<std::uint32_t, kRecordTypes.size()> questions{};
};

// The lookup a message's parameters stand for; nothing for a message that is
// no lookup's (no "state" text: the stream's first, {"ready":true}, or a
// shape this build does not know). A question is an object in "question";
// its "type" picks its entry, and one without a known one is other.
std::optional<QueryResult> DecodeQueryResult(const varlink::Json& parameters);

// The subscription's counts since the service started. One thread adds,
// scrapes read: each count is an atomic of its own, so a reader never waits
// and never holds up the writer.
class QueryCounts {
 public:
  void Add(const QueryResult& result);
  void AddDropped(std::uint64_t messages) { dropped_.fetch_add(messages, std::memory_order_relaxed); }
  void AddReconnect() { reconnects_.fetch_add(1, std::memory_order_relaxed); }
  void SetUp(bool up) { up_.store(up, std::memory_order_relaxed); }

  // The counts as one scrape reads them. Each is read on its own: a lookup
  // being added may show in one family and not yet in another.
  struct Snapshot {
    std::array<std::uint64_t, kQueryStates.size()> states{};
    std::array<std::uint64_t, kRcodes.size()> rcodes{};
    std::array<std::uint64_t, kRecordTypes.size()> questions{};
    std::array<std::uint64_t, kDnssecResults.size()> dnssecResults{};
    std::uint64_t dropped = 0;
    std::uint64_t reconnects = 0;
    bool up = false;
  };
  Snapshot Read() const;

 private:
  template <std::size_t N>
  using Counters = std::array<std::atomic<std::uint64_t>, N>;
  Counters<kQueryStates.size()> states_{};
  Counters<kRcodes.size()> rcodes_{};
  Counters<kRecordTypes.size()> questions_{};
  Counters<kDnssecResults.size()> dnssecResults_{};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<bool> up_{false};
};

}  // namespace resolver

/*
 * Turns one stream message into positions in the fixed lists, then adds those to atomic counters.
 * DecodeQueryResult looks values up through indexOf, which sends whatever it does not find to a
 * list's last entry, so the positions it yields are in range. QueryCounts::Add relies on that and
 * indexes its arrays unchecked; Read copies the counters out for a scrape.
 */
#include "resolver/query_results.h"

namespace resolver {
namespace {

template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  // The last entry is the fallback and needs no comparison: "pending" matches none of the 16
  // states and gives 15.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (names[i] == name) return i;
  }
  return N - 1;
}

template <std::size_t N>
std::size_t indexOf(const std::array<NamedCode, N>& codes, std::optional<std::int64_t> code) {
  if (code) {
    // Yields the position, not the code: BADVERS, code 16, is entry 11 of kRcodes, and an unlisted
    // or absent code gives 19.
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (codes[i].code == *code) return i;
    }
  }
  return N - 1;
}

template <std::size_t N>
void addAll(std::array<std::atomic<std::uint64_t>, N>& to, const std::array<std::uint32_t, N>& counts) {
  for (std::size_t i = 0; i < N; ++i) {
    if (counts[i] != 0) to[i].fetch_add(counts[i], std::memory_order_relaxed);
  }
}

template <std::size_t N>
std::array<std::uint64_t, N> readAll(const std::array<std::atomic<std::uint64_t>, N>& from) {
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = from[i].load(std::memory_order_relaxed);
  return out;
}

// Positions in kQueryStates; the asserts stop the build if the list is reordered without them.
constexpr std::size_t kRcodeFailure = 1;
constexpr std::size_t kDnssecFailed = 8;
static_assert(kQueryStates[kRcodeFailure] == "rcode-failure");
static_assert(kQueryStates[kDnssecFailed] == "dnssec-failed");

}  // namespace

std::optional<QueryResult> DecodeQueryResult(const varlink::Json& parameters) {
  const varlink::Json* state = parameters.Find("state");
  if (state == nullptr || state->AsString() == nullptr) return std::nullopt;
  QueryResult out;
  out.state = indexOf(kQueryStates, *state->AsString());
  if (out.state == kRcodeFailure) {
    // A missing or non-integer code still counts, as other, so each rcode-failure has an rcode.
    const varlink::Json* rcode = parameters.Find("rcode");
    out.rcode = indexOf(kRcodes, rcode != nullptr ? rcode->AsInt() : std::nullopt);
  }
  if (out.state == kDnssecFailed) {
    const varlink::Json* result = parameters.Find("result");
    // Unlike rcode, an absent result stays unset, and Add then counts nothing for it.
    if (result != nullptr && result->AsString() != nullptr) {
      out.dnssecResult = indexOf(kDnssecResults, *result->AsString());
    }
  }
  if (const varlink::Json* question = parameters.Find("question"); question != nullptr && question->AsArray()) {
    for (const varlink::Json& q : *question->AsArray()) {
      if (q.AsObject() == nullptr) continue;
      const varlink::Json* type = q.Find("type");
      ++out.questions[indexOf(kRecordTypes, type != nullptr ? type->AsInt() : std::nullopt)];
    }
  }
  return out;
}

void QueryCounts::Add(const QueryResult& result) {
  states_[result.state].fetch_add(1, std::memory_order_relaxed);
  if (result.rcode) rcodes_[*result.rcode].fetch_add(1, std::memory_order_relaxed);
  if (result.dnssecResult) dnssecResults_[*result.dnssecResult].fetch_add(1, std::memory_order_relaxed);
  addAll(questions_, result.questions);
}

QueryCounts::Snapshot QueryCounts::Read() const {
  Snapshot s;
  s.states = readAll(states_);
  s.rcodes = readAll(rcodes_);
  s.questions = readAll(questions_);
  s.dnssecResults = readAll(dnssecResults_);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  s.reconnects = reconnects_.load(std::memory_order_relaxed);
  s.up = up_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace resolver

// Fuzzes what one message of the resolver's query stream goes through: the
// reply's decoding, then the lookup's, then its counting. Input: the
// message's text, NUL excluded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "resolver/query_results.h"
#include "varlink/connection.h"
#include "varlink/json.h"

namespace {

// Aborts instead of using assert, so a broken rule still stops the run when NDEBUG is defined.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto reply = varlink::DecodeReply(message, 64);
  // Text that does not decode as a reply is an accepted outcome, so it ends the run without a
  // failure.
  if (!reply) return 0;
  const auto result = resolver::DecodeQueryResult(reply->parameters);
  const varlink::Json* state = reply->parameters.Find("state");
  // Holds both ways: a string state must give a result even if its text is not in the list, and a
  // missing or non-string state must give none.
  check(result.has_value() == (state != nullptr && state->AsString() != nullptr), "a lookup is what has a state");
  if (!result) return 0;
  // Must come before the checks below, which use state as an index into kQueryStates.
  check(result->state < resolver::kQueryStates.size(), "a state of the list");
  check(!result->rcode || *result->rcode < resolver::kRcodes.size(), "an answer code of the list");
  check(!result->rcode || resolver::kQueryStates[result->state] == "rcode-failure", "a code with a failure alone");
  check(!result->dnssecResult || *result->dnssecResult < resolver::kDnssecResults.size(), "a result of the list");
  check(!result->dnssecResult || resolver::kQueryStates[result->state] == "dnssec-failed",
        "a DNSSEC result with its failure alone");
  std::uint64_t questions = 0;
  for (auto n : result->questions) questions += n;
  const varlink::Json* q = reply->parameters.Find("question");
  // An upper bound, not an equality: with two entries in the array the sum may be 0, 1 or 2, but 3
  // aborts. Without an array it must be 0.
  check(questions <= (q != nullptr && q->AsArray() != nullptr ? q->AsArray()->size() : 0), "one per question at most");

  // The same message written again counts the same.
  const auto again = resolver::DecodeQueryResult(*varlink::ParseJson(varlink::WriteJson(reply->parameters)));
  check(again && again->state == result->state && again->rcode == result->rcode &&
            again->dnssecResult == result->dnssecResult && again->questions == result->questions,
        "decoding is stable");

  // Starts empty for each input, so the totals read back are those of this one lookup.
  resolver::QueryCounts counts;
  counts.Add(*result);
  const auto s = counts.Read();
  std::uint64_t states = 0, types = 0;
  for (auto n : s.states) states += n;
  for (auto n : s.questions) types += n;
  check(states == 1 && types == questions, "one lookup and its questions counted");
  return 0;
}

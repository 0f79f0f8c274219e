// The query stream's messages as counts: what each message adds, and the
// counts read while they are added.
#include "resolver/query_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varlink/json.h"

namespace {

using resolver::QueryResult;

// What a decoded message adds, by label value: "state", "rcode=...",
// "result=...", "type=N" for N questions of that type.
std::map<std::string, std::uint32_t> added(const QueryResult& r) {
  std::map<std::string, std::uint32_t> out;
  // r.state is a position in kQueryStates, not a text, and it is not optional, so each map holds
  // exactly one state entry.
  out["state=" + std::string(resolver::kQueryStates[r.state])] = 1;
  // The optional holds a position in kRcodes, not the number in the message: "rcode":3 decodes to
  // position 2, whose name is NXDOMAIN. The check is for a value being there, so position 0 would
  // still be listed.
  if (r.rcode) out["rcode=" + std::string(resolver::kRcodes[*r.rcode].name)] = 1;
  if (r.dnssecResult) out["result=" + std::string(resolver::kDnssecResults[*r.dnssecResult])] = 1;
  for (std::size_t i = 0; i < r.questions.size(); ++i) {
    // questions runs parallel to kRecordTypes. Types not asked for are left out, so a case lists
    // only what it expects and a stray count shows up as an extra key.
    if (r.questions[i] != 0) out["type=" + std::string(resolver::kRecordTypes[i].name)] = r.questions[i];
  }
  return out;
}

// Each case is parsed, decoded and turned into label counts by added(), then compared as a whole
// map, so a count too many fails just as a missing one does.
TEST(DecodeQueryResult, EachMessageAsTheCountsItAdds) {
  struct Case {
    const char* parameters;
    std::map<std::string, std::uint32_t> want;
  };
  // The long question list shows the counting rule: type 1 twice gives A 2; 99, "A", the empty
  // object, 65536 and -1 give other 5; 257 and 255 give CAA and ANY; 7, null and the nested array
  // give nothing.
  const Case cases[] = {
      // As the real 252 sends them (answer and all).
      {R"({"state":"success","question":[{"class":1,"type":1,"name":"m1.test"},{"class":1,"type":28,"name":"m1.test"}],)"
       R"("answer":[{"rr":{"key":{"class":1,"type":1,"name":"m1.test"},"address":[192,0,2,1]},)"
       R"("raw":"Am0xBHRlc3QAAAEAAQAAASwABMAAAgE="}]})",
       {{"state=success", 1}, {"type=A", 1}, {"type=AAAA", 1}}},
      {R"({"state":"rcode-failure","rcode":3,"question":[{"class":1,"type":1,"name":"nx.invalid"},)"
       R"({"class":1,"type":28,"name":"nx.invalid"}]})",
       {{"state=rcode-failure", 1}, {"rcode=NXDOMAIN", 1}, {"type=A", 1}, {"type=AAAA", 1}}},
      {R"({"state":"aborted","question":[{"class":1,"type":15,"name":"drop1.test"}]})",
       {{"state=aborted", 1}, {"type=MX", 1}}},
      {R"({"state":"timeout","question":[{"class":1,"type":12,"name":"7.2.0.192.in-addr.arpa"}]})",
       {{"state=timeout", 1}, {"type=PTR", 1}}},
      // 256 and later: why validation failed.
      {R"({"state":"dnssec-failed","result":"signature-expired","question":[{"class":1,"type":65,"name":"a.example"}],)"
       R"("extendedDNSErrorCode":7})",
       {{"state=dnssec-failed", 1}, {"result=signature-expired", 1}, {"type=HTTPS", 1}}},
      // Before 256 it does not say.
      {R"({"state":"dnssec-failed","question":[{"class":1,"type":1,"name":"a.example"}]})",
       {{"state=dnssec-failed", 1}, {"type=A", 1}}},
      {R"({"state":"dnssec-failed","result":"too-many-iterations"})",
       {{"state=dnssec-failed", 1}, {"result=other", 1}}},
      {R"({"state":"dnssec-failed","result":5})", {{"state=dnssec-failed", 1}}},
      // A result or an answer code beside another state is not one of these.
      {R"({"state":"success","result":"invalid","rcode":2})", {{"state=success", 1}}},
      // Answer codes by name, and those without one as other.
      {R"({"state":"rcode-failure","rcode":2})", {{"state=rcode-failure", 1}, {"rcode=SERVFAIL", 1}}},
      {R"({"state":"rcode-failure","rcode":5})", {{"state=rcode-failure", 1}, {"rcode=REFUSED", 1}}},
      {R"({"state":"rcode-failure","rcode":23})", {{"state=rcode-failure", 1}, {"rcode=BADCOOKIE", 1}}},
      {R"({"state":"rcode-failure","rcode":0})", {{"state=rcode-failure", 1}, {"rcode=other", 1}}},
      {R"({"state":"rcode-failure","rcode":3841})", {{"state=rcode-failure", 1}, {"rcode=other", 1}}},
      {R"({"state":"rcode-failure","rcode":"3"})", {{"state=rcode-failure", 1}, {"rcode=other", 1}}},
      {R"({"state":"rcode-failure"})", {{"state=rcode-failure", 1}, {"rcode=other", 1}}},
      // A state this build does not know, and the two of a lookup not done.
      {R"({"state":"served-from-the-future"})", {{"state=other", 1}}},
      {R"({"state":"pending"})", {{"state=other", 1}}},
      {R"({"state":""})", {{"state=other", 1}}},
      // Questions: each object one, by type; the type of one without a known
      // number is other; what is no object is no question.
      {R"({"state":"success","question":[{"type":1},{"type":1},{"type":99},{"type":"A"},{},{"type":65536},)"
       R"({"type":-1},{"type":257},{"type":255},7,null,[{"type":1}]]})",
       {{"state=success", 1}, {"type=A", 2}, {"type=other", 5}, {"type=CAA", 1}, {"type=ANY", 1}}},
      {R"({"state":"success","question":{"type":1}})", {{"state=success", 1}}},
      // The chain of names followed is not counted again.
      {R"({"state":"success","question":[{"type":5}],"collectedQuestions":[{"type":5},{"type":1}]})",
       {{"state=success", 1}, {"type=CNAME", 1}}},
  };
  for (const auto& c : cases) {
    // A case that does not parse ends the test at the assertion below, because the decoder works
    // on the parsed value and *json needs one.
    auto json = varlink::ParseJson(c.parameters);
    ASSERT_TRUE(json) << c.parameters << ": " << json.error().Text();
    const auto got = resolver::DecodeQueryResult(*json);
    ASSERT_TRUE(got) << c.parameters;
    EXPECT_EQ(added(*got), c.want) << c.parameters;
  }
}

// All of these are valid JSON, so it is the decoder that must turn them down: the key is missing,
// spelt with a capital or holds no string, or the whole is no object. An empty or unknown string
// is different: the test above counts it as state=other.
TEST(DecodeQueryResult, AMessageWithoutAStateIsNoLookup) {
  for (const char* parameters : {R"({"ready":true})", R"({})", R"({"state":3})", R"({"state":null})",
                                 R"({"State":"success"})", R"([])", R"("success")"}) {
    auto json = varlink::ParseJson(parameters);
    ASSERT_TRUE(json) << parameters;
    EXPECT_FALSE(resolver::DecodeQueryResult(*json)) << parameters;
  }
}

TEST(QueryLabels, FixedListsEndingWithOtherAndNoValueTwice) {
  // A fatal assertion returns only from this lambda. That keeps back() from being called on an
  // empty list, while the test goes on to the next one.
  auto check = [](const std::vector<std::string>& values) {
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), resolver::kOtherLabel);
    // A set drops repeats, so its size equals the list's only when no label occurs twice.
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), values.size());
  };
  check({resolver::kQueryStates.begin(), resolver::kQueryStates.end()});
  check({resolver::kDnssecResults.begin(), resolver::kDnssecResults.end()});
  for (const auto* codes : {&resolver::kRcodes}) {
    std::vector<std::string> names;
    std::set<std::int64_t> numbers;
    for (const auto& c : *codes) {
      names.emplace_back(c.name);
      numbers.insert(c.code);
    }
    check(names);
    // The numbers must differ too, including the one the closing entry carries, or two entries
    // would claim the same code.
    EXPECT_EQ(numbers.size(), codes->size());
  }
  std::vector<std::string> types;
  std::set<std::int64_t> numbers;
  for (const auto& t : resolver::kRecordTypes) {
    types.emplace_back(t.name);
    numbers.insert(t.code);
  }
  check(types);
  EXPECT_EQ(numbers.size(), types.size());
  // Order matters as well as content, because counts are kept by position: the test below uses
  // questions[0] and questions[1] for A and AAAA.
  EXPECT_THAT(types, ::testing::ElementsAre("A", "AAAA", "CNAME", "MX", "TXT", "SRV", "PTR", "NS", "SOA", "HTTPS",
                                            "SVCB", "CAA", "DS", "DNSKEY", "ANY", "other"));
}

TEST(QueryCounts, ReadersSeeCountsOnlyGrowWhileOneThreadAdds) {
  resolver::QueryCounts counts;
  QueryResult nx;
  nx.state = 1;  // rcode-failure
  nx.rcode = 2;  // NXDOMAIN
  nx.questions[0] = 1;
  nx.questions[1] = 1;
  constexpr std::uint64_t kLookups = 200000;
  std::atomic<bool> done{false};
  // Shared by the three readers, which may add to it at the same time; the test thread judges the
  // sum once they are joined.
  std::atomic<int> wentBack{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      resolver::QueryCounts::Snapshot last;
      while (!done.load()) {
        const auto s = counts.Read();
        // Each reader compares a snapshot with its own previous one, counter by counter. It does
        // not ask that the counters within one snapshot agree, so one taken halfway through an Add
        // would still pass.
        if (s.states[1] < last.states[1] || s.rcodes[2] < last.rcodes[2] || s.questions[0] < last.questions[0]) {
          ++wentBack;
        }
        last = s;
      }
    });
  }
  for (std::uint64_t i = 0; i < kLookups; ++i) counts.Add(nx);
  counts.AddDropped(3);
  counts.AddReconnect();
  counts.SetUp(true);
  // Set only after the last add, so that readers already running keep reading throughout. Without
  // it they would never leave their loop and the joins would hang.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wentBack.load(), 0);
  const auto s = counts.Read();
  // The totals must be exact: each Add of nx gives one to its state, one to its answer code and
  // one to each of its two questions, so 200000 lookups make 400000 questions.
  EXPECT_EQ(s.states[1], kLookups);
  EXPECT_EQ(s.rcodes[2], kLookups);
  EXPECT_EQ(s.questions[0], kLookups);
  EXPECT_EQ(s.questions[1], kLookups);
  EXPECT_EQ(s.states[0], 0u);
  // nx carries no DNSSEC result, so this must still equal a value-initialised one, all zeros.
  EXPECT_EQ(s.dnssecResults, decltype(s.dnssecResults){});
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_TRUE(s.up);
}

}  // namespace

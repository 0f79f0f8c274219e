/*
 * Checks the query counters as a registry gathers them, first untouched and then after three
 * results and a few monitor events are added. Both gathers read one shared QueryCounts. Results
 * are filled in with list positions while the gathered series carry label texts, so the expected
 * keys also tie each position used here to its text.
 */
#include "families/query_families.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "expose/registry.h"
#include "resolver/query_results.h"

namespace {

// "label=value" to the sample's value, for the series of one family.
std::map<std::string, double> series(const expose::Gathered& g, const std::string& family) {
  std::map<std::string, double> out;
  for (const auto& f : g.families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::string key;
      // The families here have at most one label, so no separator is needed, and a series without
      // labels gets the empty key.
      for (const auto& l : m.label) key += l.name + "=" + l.value;
      out[key] = m.value;
    }
  }
  return out;
}

TEST(QueryFamilies, EveryValueOfEveryListFromTheFirstScrapeAndTheCountsAfter) {
  auto counts = std::make_shared<resolver::QueryCounts>();
  expose::Registry reg;
  ASSERT_TRUE(reg.Register(families::NewQueryFamilies(counts)));

  const auto first = reg.Gather();
  ASSERT_TRUE(first.errors.empty());
  // The expected sizes come from the lists themselves, so a value added to a list must also show
  // up as a series at 0.
  const std::pair<const char*, std::size_t> lists[] = {
      {"resolved_queries_total", resolver::kQueryStates.size()},
      {"resolved_query_rcode_failures_total", resolver::kRcodes.size()},
      {"resolved_query_questions_total", resolver::kRecordTypes.size()},
      {"resolved_query_dnssec_failures_total", resolver::kDnssecResults.size()},
  };
  for (const auto& [family, size] : lists) {
    const auto s = series(first, family);
    EXPECT_EQ(s.size(), size) << family;
    for (const auto& [key, value] : s) EXPECT_EQ(value, 0) << family << " " << key;
  }
  EXPECT_EQ(series(first, "resolved_queries_total").count("state=rcode-failure"), 1u);
  EXPECT_EQ(series(first, "resolved_query_rcode_failures_total").count("rcode=NXDOMAIN"), 1u);
  EXPECT_EQ(series(first, "resolved_query_questions_total").count("type=AAAA"), 1u);
  EXPECT_EQ(series(first, "resolved_query_dnssec_failures_total").count("result=other"), 1u);
  EXPECT_EQ(series(first, "resolved_query_monitor_up")[""], 0);
  EXPECT_EQ(series(first, "resolved_query_monitor_reconnects_total")[""], 0);
  EXPECT_EQ(series(first, "resolved_query_monitor_dropped_messages_total")[""], 0);
  for (const auto& f : first.families) {
    EXPECT_EQ(f.type, f.name == "resolved_query_monitor_up" ? expose::MetricType::Gauge : expose::MetricType::Counter)
        << f.name;
  }

  resolver::QueryResult servfail;
  servfail.state = 1;  // rcode-failure
  servfail.rcode = 1;  // SERVFAIL
  // Positions 0 and 1 are A and AAAA, one question each. This result is added twice below, so both
  // types reach 2.
  servfail.questions[0] = 1;
  servfail.questions[1] = 1;
  resolver::QueryResult bogus;
  bogus.state = 8;         // dnssec-failed
  bogus.dnssecResult = 0;  // invalid
  // Position 15 comes out as type=other. The value is a number of questions, so this single result
  // adds 2 to that series.
  bogus.questions[15] = 2;
  counts->Add(servfail);
  counts->Add(servfail);
  counts->Add(bogus);
  counts->AddDropped(1);
  counts->AddReconnect();
  counts->SetUp(true);
  const auto later = reg.Gather();
  ASSERT_TRUE(later.errors.empty());
  auto queries = series(later, "resolved_queries_total");
  EXPECT_EQ(queries["state=rcode-failure"], 2);
  EXPECT_EQ(queries["state=dnssec-failed"], 1);
  EXPECT_EQ(queries["state=success"], 0);
  // Only the two servfail results set an rcode; the bogus one adds nothing to this series.
  EXPECT_EQ(series(later, "resolved_query_rcode_failures_total")["rcode=SERVFAIL"], 2);
  auto types = series(later, "resolved_query_questions_total");
  EXPECT_EQ(types["type=A"], 2);
  EXPECT_EQ(types["type=AAAA"], 2);
  EXPECT_EQ(types["type=other"], 2);
  EXPECT_EQ(series(later, "resolved_query_dnssec_failures_total")["result=invalid"], 1);
  EXPECT_EQ(series(later, "resolved_query_monitor_up")[""], 1);
  EXPECT_EQ(series(later, "resolved_query_monitor_reconnects_total")[""], 1);
  EXPECT_EQ(series(later, "resolved_query_monitor_dropped_messages_total")[""], 1);
}

}  // namespace

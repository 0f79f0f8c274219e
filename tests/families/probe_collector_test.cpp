/*
 * Drives a probe collector through a registry: one gather before anything is recorded, one after
 * five results are recorded, with the samples compared by family and labels. The test and the
 * collector hold the same ProbeFigures, so what is recorded after registration appears in the next
 * gather. The first gather must come before the recording, since it checks the zero state.
 */
#include "families/probe_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "expose/registry.h"
#include "resolver/probe.h"

namespace {

using resolver::ProbeResult;

// Sample text of a gather, one "name{labels} value" per sample, for the
// series of one family.
std::map<std::string, double> series(const expose::Gathered& g, const std::string& family) {
  std::map<std::string, double> out;
  for (const auto& f : g.families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::string key;
      for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
      // A histogram has no single value, so its observation count stands in for one. Each label
      // ends in a comma, so a full key reads "name=a.example,result=success,".
      out[key] = f.type == expose::MetricType::Histogram ? static_cast<double>(m.sampleCount) : m.value;
    }
  }
  return out;
}

TEST(ProbeCollector, EveryResultFromTheStartAndTheGaugeOnlyAfterASuccess) {
  auto figures = std::make_shared<resolver::ProbeFigures>(2);
  expose::Registry reg;
  ASSERT_TRUE(reg.Register(families::NewProbeCollector({"a.example", "b.example"}, figures)));

  auto first = reg.Gather();
  ASSERT_TRUE(first.errors.empty());
  auto results = series(first, "resolved_probe_results_total");
  // Two names with eight results each give 16 series, all present at 0 before any result is
  // recorded.
  EXPECT_EQ(results.size(), 16u);
  for (const auto& [key, value] : results) EXPECT_EQ(value, 0) << key;
  EXPECT_TRUE(series(first, "resolved_probe_last_success_timestamp_seconds").empty());
  EXPECT_EQ(series(first, "resolved_probe_duration_seconds").size(), 2u);
  EXPECT_EQ(series(first, "resolved_probe_authenticated_total").size(), 2u);

  // The first argument is the position in the name list: 0 is a.example, 1 is b.example.
  figures->Record(0, ProbeResult::Success, 0.002, true);
  figures->Record(0, ProbeResult::Success, 0.02, false);
  figures->Record(0, ProbeResult::Timeout, 1.0, false);  // never in the durations
  figures->Record(1, ProbeResult::DnssecFailed, 0.01, false);
  // With no duration, this counts as a result but not in the histogram, so b.example ends with two
  // results and one duration.
  figures->Record(1, ProbeResult::Other, std::nullopt, false);
  auto later = reg.Gather();
  ASSERT_TRUE(later.errors.empty());
  results = series(later, "resolved_probe_results_total");
  EXPECT_EQ(results["name=a.example,result=success,"], 2);
  EXPECT_EQ(results["name=a.example,result=timeout,"], 1);
  EXPECT_EQ(results["name=b.example,result=dnssec_failed,"], 1);
  EXPECT_EQ(results["name=b.example,result=other,"], 1);
  auto counts = series(later, "resolved_probe_duration_seconds");
  EXPECT_EQ(counts["name=a.example,"], 2);
  EXPECT_EQ(counts["name=b.example,"], 1);
  EXPECT_EQ(series(later, "resolved_probe_authenticated_total")["name=a.example,"], 1);
  auto last = series(later, "resolved_probe_last_success_timestamp_seconds");
  ASSERT_EQ(last.size(), 1u);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(last["name=a.example,"], now, 60);

  // Cumulative buckets: 2 ms in (1 ms, 2.5 ms], 20 ms in (10 ms, 25 ms].
  for (const auto& f : later.families) {
    if (f.name != "resolved_probe_duration_seconds") continue;
    const auto& a = f.metric.front();
    ASSERT_EQ(a.buckets.size(), 13u);
    EXPECT_EQ(a.buckets[1].cumulativeCount, 0u);
    EXPECT_EQ(a.buckets[2].cumulativeCount, 1u);
    EXPECT_EQ(a.buckets[4].cumulativeCount, 1u);
    EXPECT_EQ(a.buckets[5].cumulativeCount, 2u);
    EXPECT_EQ(a.buckets[12].cumulativeCount, 2u);
    // 0.002 + 0.02; the timeout's 1.0 would have made it 1.022.
    EXPECT_DOUBLE_EQ(a.sampleSum, 0.022);
  }
}

}  // namespace

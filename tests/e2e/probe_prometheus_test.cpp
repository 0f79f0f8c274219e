// A real Prometheus server with native histograms on scrapes the probe's
// lookups through each real systemd-resolved release (root only): it negotiates the
// delimited protocol-buffer format and must store the probe's durations as a
// native histogram, whose count is the number of successes the exporter
// reported beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "harness.h"
#include "prometheus.h"
#include "real_resolver.h"

namespace e2e {
namespace {

const std::string kDurations = "resolved_probe_duration_seconds{job=\"tarvik\",name=\"ok.test\"}";
const std::string kSuccesses = "resolved_probe_results_total{job=\"tarvik\",name=\"ok.test\",result=\"success\"}";

// The one float sample of an instant query's result, or NaN.
double OneValue(const json::value& result) {
  if (!result.is_array() || result.as_array().size() != 1) return std::nan("");
  const auto& sample = result.as_array()[0].as_object();
  if (!sample.contains("value")) return std::nan("");
  return std::stod(std::string(sample.at("value").as_array().at(1).as_string()));
}

// The exporter's own count of timed lookups of ok.test, from its text format.
double ExporterCount(int port) {
  const std::string prefix = "resolved_probe_duration_seconds_count{name=\"ok.test\"} ";
  for (const auto& line : Lines(Get(port, "/metrics").body))
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  return std::nan("");
}

class ProbePrometheus : public ::testing::TestWithParam<Release> {};

TEST_P(ProbePrometheus, ANativeHistogramServerStoresTheDurationsAsANativeHistogram) {
  if (!HavePrometheus()) TARVIK_SKIP_MISSING(std::string(kPrometheus) + " is missing (package prometheus)");
  RealResolver rr(GetParam());
  TARVIK_RESOLVER_UP(rr, false);

  Sandbox box;
  box.WriteConfig("probe:\n  names: [ok.test]\n  interval: 1s\n  timeout: 1s\n", "info");
  Process proc(box, {"--config=" + box.ConfigPath().string()}, {rr.Env()});
  ASSERT_TRUE(proc.WaitListening(box.Port())) << proc.Stderr();
  PrometheusServer prom(box, {{"tarvik", box.Port()}}, {"--enable-feature=native-histograms"});

  double stored = 0;
  ASSERT_TRUE(prom.WaitUntil([&] {
    stored = OneValue(prom.Query("histogram_count(" + kDurations + ")"));
    return stored >= 3;
  })) << "histogram_count: "
      << stored << "\n"
      << prom.Log() << box.Log();

  // The raw series comes back as a native histogram, not as a float, with
  // schema-3 buckets (each bound 2^(1/8) times the one below) that hold
  // every observation; the lookups were answered before the 1 s timeout.
  const auto raw = prom.Query(kDurations);
  ASSERT_TRUE(raw.is_array() && raw.as_array().size() == 1) << json::serialize(raw);
  const auto& sample = raw.as_array()[0].as_object();
  EXPECT_FALSE(sample.contains("value")) << json::serialize(raw);
  ASSERT_TRUE(sample.contains("histogram")) << json::serialize(raw);
  const auto& histogram = sample.at("histogram").as_array().at(1).as_object();
  const double count = std::stod(std::string(histogram.at("count").as_string()));
  EXPECT_GE(count, 3);
  EXPECT_GT(std::stod(std::string(histogram.at("sum").as_string())), 0);
  double inBuckets = 0;
  ASSERT_FALSE(histogram.at("buckets").as_array().empty()) << json::serialize(raw);
  for (const auto& b : histogram.at("buckets").as_array()) {
    const auto& bucket = b.as_array();
    const double lower = std::stod(std::string(bucket.at(1).as_string()));
    const double upper = std::stod(std::string(bucket.at(2).as_string()));
    EXPECT_EQ(bucket.at(0).to_number<int>(), 0) << "buckets are open below, closed above: " << json::serialize(b);
    EXPECT_GT(lower, 0) << json::serialize(b);
    EXPECT_LE(upper, 1.0) << json::serialize(b);
    EXPECT_NEAR(upper / lower, std::exp2(1.0 / 8), 1e-9) << json::serialize(b);
    inBuckets += std::stod(std::string(bucket.at(3).as_string()));
  }
  EXPECT_EQ(inBuckets, count) << json::serialize(raw);

  // Stored as native only: a server that took the classic buckets instead
  // would have these series.
  const auto classic = prom.Query("{__name__=~\"resolved_probe_duration_seconds_(bucket|count|sum)\"}");
  ASSERT_TRUE(classic.is_array());
  EXPECT_TRUE(classic.as_array().empty()) << json::serialize(classic);

  // Quantiles over the native buckets.
  const double p50 = OneValue(prom.Query("histogram_quantile(0.5, " + kDurations + ")"));
  const double p99 = OneValue(prom.Query("histogram_quantile(0.99, " + kDurations + ")"));
  EXPECT_GT(p50, 0);
  EXPECT_GE(p99, p50);
  EXPECT_LE(p99, 1.0);

  // ok.test is always answered, so every lookup is a success and timed: both
  // figures come from one snapshot of the exporter in one scrape, and the
  // server stores a scrape whole, so they are equal.
  const auto difference = prom.Query("histogram_count(" + kDurations + ") - on(name) " + kSuccesses);
  EXPECT_EQ(OneValue(difference), 0) << json::serialize(difference);

  // And the stored count trails the exporter's own by no more than the
  // lookups of the time since that scrape (one a second), plus the one that
  // may have been in flight.
  const auto latest = prom.Query("timestamp(" + kSuccesses + ")");
  const double scrapedAt = OneValue(latest);
  const double storedSuccesses = OneValue(prom.Query(kSuccesses));
  const double now = static_cast<double>(std::time(nullptr)) + 1;
  const double live = ExporterCount(box.Port());
  EXPECT_GE(live, storedSuccesses);
  EXPECT_LE(live - storedSuccesses, std::ceil(now - scrapedAt) + 1)
      << "stored " << storedSuccesses << " at " << scrapedAt << ", now " << live;

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, ProbePrometheus, ::testing::ValuesIn(kReleases), ReleaseName);

}  // namespace
}  // namespace e2e

/*
 * Checks histograms from the bucket arithmetic up to the exposed text. NativeBucketIndex and
 * NativeBucketUpperBound must agree on exponential buckets, and NativeSpans packs their counts
 * into spans and deltas. A Histogram takes values through Observe and gives classic and native
 * buckets together in Snapshot, which must be consistent even while other threads observe.
 * Snapshots then become samples, which a collector sends to a Registry; Gather sorts and checks
 * them, and EncodeText writes the classic part.
 */
#include "expose/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "expose/encode.h"
#include "expose/registry.h"
#include "support.h"

namespace expose {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
double up(double v) { return std::nextafter(v, kInf); }
// Steps towards zero, so it gives the next smaller double only for positive values, the only kind
// it is used with here.
double down(double v) { return std::nextafter(v, 0.0); }

// Bucket i holds the values above 2^((i-1)/8) up to and including 2^(i/8), so there are eight
// buckets to each doubling. For 5, 8 * log2(5) is about 18.58, which rounds up to 19; for 0.001 it
// is about -79.73, which rounds up to -79.
TEST(NativeBucketIndex, AtAndAroundBoundaries) {
  const double rootTwo = 1.4142135623730951;  // the double nearest sqrt(2)
  struct Case {
    double value;
    int32_t index;
    const char* what;
  };
  const Case cases[] = {
      {1, 0, "1 closes bucket 0"},
      {down(1), 0, "just below 1"},
      {up(1), 1, "just above 1"},
      {2, 8, "2 closes bucket 8"},
      {down(2), 8, "just below 2"},
      {up(2), 9, "just above 2"},
      {0.5, -8, "0.5 closes bucket -8"},
      {up(0.5), -7, "just above 0.5"},
      {1.0905077326652577, 1, "2^(1/8) as the format's table has it"},
      {down(1.0905077326652577), 1, "just below 2^(1/8)"},
      {up(1.0905077326652577), 2, "just above 2^(1/8)"},
      // The table's sqrt(2) is a unit in the last place below the nearest
      // double, so the nearest double already lies in the next bucket.
      {1.414213562373095, 4, "the table's 2^(4/8)"},
      {rootTwo, 5, "the double nearest sqrt(2)"},
      {0.001, -79, "1 ms"},
      {0.0005, -87, "0.5 ms"},
      {5, 19, "5 s"},
      {up(0x1p-128), -1023, "just above the zero threshold"},
      {0x1p-127, -1016, "a power of two near the bottom"},
      {0x1p1023, 8184, "the largest power of two"},
      {std::numeric_limits<double>::max(), 8192, "the largest double"},
  };
  for (const auto& c : cases) EXPECT_EQ(NativeBucketIndex(c.value), c.index) << c.what;
}

// Every bucket over the whole range of doubles: its upper bound lies in it
// and the next double above lies in the bucket after it.
TEST(NativeBucketIndex, EveryUpperBoundClosesItsBucket) {
  // Bucket -1023 is the first above the zero threshold 2^-128. The loop stops before 8192 because
  // that bucket's bound, 2^1024, is not a finite double; the bucket is still reached as i + 1 in
  // the last round.
  for (int32_t i = -1023; i < 8192; ++i) {
    const double bound = NativeBucketUpperBound(i);
    // ASSERT stops at the first wrong bucket, where EXPECT could report thousands.
    ASSERT_EQ(NativeBucketIndex(bound), i) << bound;
    ASSERT_EQ(NativeBucketIndex(up(bound)), i + 1) << bound;
    // The bound is 2^(i/8) to within the table's rounding (under two units
    // in the last place).
    const long double exact = std::exp2l(static_cast<long double>(i) / 8);
    // ilogb(bound) - 52 is the exponent of the last place of a double, so the limit is two such
    // units. For bound 2 that is 2 * 2^-51.
    ASSERT_LE(std::fabs(static_cast<long double>(bound) - exact), std::ldexp(2.0L, std::ilogb(bound) - 52)) << i;
  }
}

// Against the definition ceil(8 * log2(v)), computed in long double, for
// values spread over many orders of magnitude and clear of a boundary.
TEST(NativeBucketIndex, AgreesWithTheLogarithmAwayFromBoundaries) {
  double v = 1e-9;
  // The values run from 1e-9 to about 8.5e6. Each factor of 1.0123 moves about 0.14 of a bucket,
  // so a bucket is tried at roughly seven places.
  for (int i = 0; i < 3000; ++i, v *= 1.0123) {
    const long double scaled = 8 * std::log2l(v);
    // Right at a boundary a tiny rounding error would move the ceiling by one, for instance from 8
    // to 9 for 8.0000000001, so such values are left to the tests above.
    if (std::fabs(scaled - std::nearbyintl(scaled)) < 1e-9L) continue;
    EXPECT_EQ(NativeBucketIndex(v), static_cast<int32_t>(std::ceil(scaled))) << v;
  }
}

// The first offset is the index of the first bucket; each later one counts the empty buckets since
// the previous span. The first delta is a count and the others are differences between neighbours.
// Counts of 3 in bucket 0 and 1 in bucket 3 are bridged to 3, 0, 0, 1, which gives the deltas 3,
// -3, 0, 1. With buckets 6 and 10 the three empty ones between them open a new span with offset 3.
TEST(NativeSpans, MergesGapsOfAtMostTwoEmptyBuckets) {
  struct Case {
    std::map<int32_t, uint64_t> counts;
    std::vector<BucketSpan> spans;
    std::vector<int64_t> deltas;
    const char* what;
  };
  const Case cases[] = {
      {{}, {}, {}, "nothing observed"},
      {{{0, 1}}, {{0, 1}}, {1}, "one bucket at 0"},
      {{{-3, 2}, {-2, 5}}, {{-3, 2}}, {2, 3}, "adjacent buckets, negative start"},
      {{{0, 1}, {2, 1}}, {{0, 3}}, {1, -1, 1}, "gap of one bridged"},
      {{{0, 3}, {3, 1}}, {{0, 4}}, {3, -3, 0, 1}, "gap of two bridged"},
      {{{0, 3}, {4, 1}}, {{0, 1}, {3, 1}}, {3, -2}, "gap of three opens a span"},
      {{{5, 1}, {6, 1}, {10, 4}, {20, 2}}, {{5, 2}, {3, 1}, {9, 1}}, {1, 0, 3, -2}, "offsets count the empty buckets"},
      {{{1, 0}, {2, 1}}, {{2, 1}}, {1}, "a zero count is no bucket"},
  };
  for (const auto& c : cases) {
    std::vector<BucketSpan> spans{{7, 7}};  // replaced, not appended to
    std::vector<int64_t> deltas{7};
    NativeSpans(c.counts, spans, deltas);
    EXPECT_EQ(spans, c.spans) << c.what;
    EXPECT_EQ(deltas, c.deltas) << c.what;
  }
}

const std::vector<double> kLookupBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

TEST(Histogram, SnapshotHasClassicAndNativeParts) {
  auto h = NewHistogram(kLookupBounds);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  // 0.001 and the next double above it fall on either side of a classic bound but share native
  // bucket -79, so the two parts must count them differently. 7.0 lies above the last classic
  // bound and shows only in the total count.
  for (const double v : {0.0, -0.0, 0x1p-128, 0.001, up(0.001), 1.0, 7.0}) (*h)->Observe(v);
  for (const double v : {std::nan(""), -1.0, -kInf, kInf}) (*h)->Observe(v);  // ignored
  const auto s = (*h)->Snapshot();
  EXPECT_EQ(s.count, 7u);
  EXPECT_DOUBLE_EQ(s.sum, 0x1p-128 + 0.001 + up(0.001) + 1 + 7);
  // 0.001 is on a bound and counts in it: le is inclusive.
  const std::vector<uint64_t> cumulative = {3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6};
  ASSERT_EQ(s.buckets.size(), kLookupBounds.size());
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    EXPECT_EQ(s.buckets[i].upperBound, kLookupBounds[i]);
    EXPECT_EQ(s.buckets[i].cumulativeCount, cumulative[i]) << kLookupBounds[i];
  }
  // Schema 3 stands for 2^3 = 8 buckets to each doubling, the same 8 as in the index arithmetic.
  EXPECT_EQ(s.native.schema, 3);
  EXPECT_EQ(s.native.zeroThreshold, std::ldexp(1.0, -128));
  EXPECT_EQ(s.native.zeroCount, 3u);  // 0, -0 and the threshold itself
  // 1 ms twice in bucket -79, 1 s in bucket 0, 7 s in bucket 23.
  EXPECT_EQ(s.native.positiveSpans, (std::vector<BucketSpan>{{-79, 1}, {78, 1}, {22, 1}}));
  EXPECT_EQ(s.native.positiveDeltas, (std::vector<int64_t>{2, -1, 0}));
  EXPECT_TRUE(s.native.negativeSpans.empty());
  EXPECT_TRUE(s.native.negativeDeltas.empty());
}

TEST(Histogram, EmptySnapshot) {
  // No classic bounds is a valid choice: the native part needs none, and its schema and zero
  // threshold are set before anything is observed.
  auto h = NewHistogram({});
  ASSERT_TRUE(h.ok());
  const auto s = (*h)->Snapshot();
  EXPECT_EQ(s.count, 0u);
  EXPECT_TRUE(s.buckets.empty());
  EXPECT_EQ(s.native, (NativeHistogram{3, 0x1p-128, 0, {}, {}, {}, {}}));
}

TEST(Histogram, RefusesBoundsThatDoNotAscendOrAreNotFinite) {
  // Equal neighbours, a descending pair, and bounds that are infinite or not a number. Infinity
  // need not be passed, as the text output has its +Inf line without it.
  const std::vector<double> bad[] = {{1, 1}, {2, 1}, {1, kInf}, {std::nan("")}, {-kInf, 1}};
  for (const auto& bounds : bad) EXPECT_FALSE(NewHistogram(bounds).ok()) << bounds.size();
  EXPECT_TRUE(NewHistogram({-1, 0, 1}).ok());
}

TEST(Histogram, ConcurrentObserversAndSnapshotsStayConsistent) {
  auto h = NewHistogram(kLookupBounds);
  ASSERT_TRUE(h.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The histogram is
    // captured by reference and must stay alive until the joins.
    threads.emplace_back([&, t] {
      // The four threads cover 0 to 19999 without overlap, so the values run from 0 to 1.9999 and
      // exactly one of them is zero.
      for (int i = 0; i < 5000; ++i) (*h)->Observe((t * 5000 + i) * 1e-4);
    });
  }
  // Every snapshot taken meanwhile is whole: its native buckets add up to its count.
  for (int i = 0; i < 50; ++i) {
    const auto s = (*h)->Snapshot();
    int64_t bucket = 0, total = 0;
    // The inner sum turns deltas back into bucket counts and the outer one adds those up: 2, -1, 0
    // gives counts 2, 1, 1 and a total of 4.
    for (const int64_t d : s.native.positiveDeltas) total += (bucket += d);
    // EXPECT rather than ASSERT, since returning early would destroy threads that are not joined
    // and end the process.
    EXPECT_EQ(static_cast<uint64_t>(total) + s.native.zeroCount, s.count);
  }
  for (auto& t : threads) t.join();
  const auto s = (*h)->Snapshot();
  EXPECT_EQ(s.count, 20000u);
  EXPECT_EQ(s.native.zeroCount, 1u);                    // the one 0
  EXPECT_EQ(s.buckets.back().cumulativeCount, 20000u);  // all below 2 s
}

// Freezes the state of the histogram at the moment of the call; observations made later do not
// reach the sample.
Sample histogramSample(const DescPtr& d, const std::shared_ptr<Histogram>& h, const std::string& name) {
  return NewConstHistogram(d, h->Snapshot(), {name}).value();
}

// A histogram family goes through the gather's checks like any other:
// sorted, a repeat dropped with its error, malformed native parts refused.
TEST(HistogramGather, ChecksSortsAndKeepsTheNativePart) {
  const auto d = NewDesc("probe_duration_seconds", "lookup time", {"name"});
  auto h = NewHistogram({0.001, 1}).value();
  h->Observe(0.5);
  Registry reg;
  // Five samples go in and two survive. The lambda captures `d` and `h` by reference, so both must
  // outlive the gather.
  ASSERT_TRUE(reg.Register(std::make_shared<testing::FuncCollector>(std::vector<DescPtr>{d},
                                                                    [&](Sink& sink) {
                                                                      sink.Send(histogramSample(d, h, "zz.example"));
                                                                      sink.Send(histogramSample(d, h, "a.example"));
                                                                      sink.Send(histogramSample(d, h, "a.example"));
                                                                      auto mismatched =
                                                                          histogramSample(d, h, "b.example");
                                                                      // The single observation fills one bucket with one
                                                                      // delta, so one more delta no longer matches the
                                                                      // spans.
                                                                      mismatched.native->positiveDeltas.push_back(1);
                                                                      sink.Send(mismatched);
                                                                      auto onGauge =
                                                                          testing::Gauge(d, 1, {"c.example"});
                                                                      onGauge.native = NativeHistogram{};
                                                                      sink.Send(onGauge);
                                                                    }))
                  .ok());
  const auto g = reg.Gather();
  ASSERT_EQ(g.families.size(), 1u);
  const auto& f = g.families[0];
  EXPECT_EQ(f.type, MetricType::Histogram);
  ASSERT_EQ(f.metric.size(), 2u);
  EXPECT_EQ(f.metric[0].label[0].value, "a.example");
  EXPECT_EQ(f.metric[1].label[0].value, "zz.example");
  ASSERT_TRUE(f.metric[0].native.has_value());
  EXPECT_EQ(f.metric[0].native->positiveDeltas, (std::vector<int64_t>{1}));
  // The errors come in the order the samples were sent: the repeat, the mismatched deltas, then
  // the gauge.
  ASSERT_EQ(g.errors.size(), 3u);
  EXPECT_NE(g.errors[0].Text().find("was collected before"), std::string::npos) << g.errors[0].Text();
  EXPECT_NE(g.errors[1].Text().find("has 1 positive native bucket(s) in its spans but 2 delta(s)"), std::string::npos)
      << g.errors[1].Text();
  EXPECT_NE(g.errors[2].Text().find("is a gauge and must not have native buckets"), std::string::npos)
      << g.errors[2].Text();
}

TEST(HistogramText, ClassicBucketsOnly) {
  const auto d = NewDesc("lookup_seconds", "lookup time", {"name"});
  auto h = NewHistogram({0.25, 1}).value();
  // 0.25 sits on a bound and counts in it, 0.5 falls under 1, and 3.0 is seen only in the +Inf
  // line, so the lines read 1, 2, 3. The sum, 3.75, is exact in binary and prints without rounding
  // noise.
  for (const double v : {0.25, 0.5, 3.0}) h->Observe(v);
  Registry reg;
  ASSERT_TRUE(
      reg.Register(std::make_shared<testing::FuncCollector>(
                       std::vector<DescPtr>{d}, [&](Sink& sink) { sink.Send(histogramSample(d, h, "example.com")); }))
          .ok());
  const auto g = reg.Gather();
  ASSERT_TRUE(g.errors.empty());
  std::string out;
  for (const auto& f : g.families) EncodeText(f, out);
  EXPECT_EQ(out,
            "# HELP lookup_seconds lookup time\n"
            "# TYPE lookup_seconds histogram\n"
            "lookup_seconds_bucket{name=\"example.com\",le=\"0.25\"} 1\n"
            "lookup_seconds_bucket{name=\"example.com\",le=\"1\"} 2\n"
            "lookup_seconds_bucket{name=\"example.com\",le=\"+Inf\"} 3\n"
            "lookup_seconds_sum{name=\"example.com\"} 3.75\n"
            "lookup_seconds_count{name=\"example.com\"} 3\n");
}

}  // namespace
}  // namespace expose

// A histogram of durations kept in the process: classic buckets with fixed
// upper bounds and, beside them, native exponential buckets, both read out
// together as one consistent snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "expose/model.h"
#include "utils/result.h"

namespace expose {

// Eight buckets per doubling, each about 9% wide: 1 ms to 5 s spans about 100.
inline constexpr int32_t kNativeSchema = 3;
// Anything at or below this counts in the zero bucket.
inline constexpr double kNativeZeroThreshold = 0x1p-128;

// The index of the schema-3 bucket holding a value above the zero
// threshold: ceil(8 * log2(value)), computed exactly from the value's binary
// fraction and exponent against the format's table of bounds, so a value on
// a bound lands where every reader of the format puts it.
int32_t NativeBucketIndex(double value);
// The upper bound of a schema-3 bucket, inclusive: the inverse of the above.
double NativeBucketUpperBound(int32_t index);

// Spans and deltas of nonzero bucket counts by index. A gap of at most two
// empty buckets is bridged inside one span (carrying zero counts), which is
// cheaper to write than a new span; a longer gap starts a new span.
void NativeSpans(const std::map<int32_t, uint64_t>& counts, std::vector<BucketSpan>& spans,
                 std::vector<int64_t>& deltas);

struct HistogramSnapshot {
  uint64_t count = 0;
  double sum = 0;
  // One per classic upper bound, ascending, each counting the observations at
  // or below it; the +Inf bucket is count and is left out.
  std::vector<Bucket> buckets;
  NativeHistogram native;  // schema 3, zero threshold 2^-128, positive buckets only
};

// The counts of one histogram without a lock, for an owner that already
// serialises its updates and copies its figures out under its own lock (so
// that they agree with whatever else it counts beside them). Only
// non-negative finite values are observed: NaN, the infinities and negative
// values are ignored, as no duration takes them and they would poison the
// sum.
class HistogramCounts {
 public:
  // The bounds must be finite and strictly ascending (NewHistogram checks
  // them); +Inf is implied.
  explicit HistogramCounts(std::vector<double> upperBounds);
  void Observe(double seconds);
  HistogramSnapshot Snapshot() const;

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> classic_;  // per bound, not cumulative; observations above the last are only in count_
  uint64_t count_ = 0;
  double sum_ = 0;
  uint64_t zeroCount_ = 0;
  // Sparse: values between the zero threshold and the largest double span
  // fewer than 10000 indexes, durations a few hundred at most.
  std::map<int32_t, uint64_t> positive_;
};

// HistogramCounts behind a mutex: every call takes it briefly, cheap enough
// to call per observed event.
class Histogram {
 public:
  void Observe(double seconds);
  HistogramSnapshot Snapshot() const;

 private:
  friend utils::Result<std::shared_ptr<Histogram>> NewHistogram(std::vector<double> upperBounds);
  explicit Histogram(std::vector<double> upperBounds);
  mutable std::mutex mu_;
  HistogramCounts counts_;
};

// Refused unless the upper bounds are finite and strictly ascending; +Inf
// is implied and must not be given.
utils::Result<std::shared_ptr<Histogram>> NewHistogram(std::vector<double> upperBounds);

// A histogram sample with both the classic buckets and the native ones of
// the snapshot; the same refusals as the other constructors.
utils::Result<Sample> NewConstHistogram(const DescPtr& desc, const HistogramSnapshot& snapshot,
                                        const std::vector<std::string>& labelValues);

}  // namespace expose

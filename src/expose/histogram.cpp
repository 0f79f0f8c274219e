#include "expose/histogram.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace expose {
namespace {

// 2^(j/8 - 1) for j = 0..7: the bucket bounds within one doubling as binary
// fractions in [0.5, 1). Spelled out as the format's reference table has
// them rather than computed: some entries there are a unit in the last place
// below the double nearest the exact power, and a value lying on a bound
// must fall into the same bucket here as in every reader of the format.
constexpr std::array<double, 8> kFractions = {
    0.5,
    0.5452538663326288,
    0.5946035575013605,
    0.6484197773255048,
    0.7071067811865475,
    0.7711054127039704,
    0.8408964152537144,
    0.9170040432046711,
};
constexpr int32_t kPerDoubling = int32_t{1} << kNativeSchema;
static_assert(kFractions.size() == kPerDoubling);

}  // namespace

int32_t NativeBucketIndex(double value) {
  int exp = 0;
  const double frac = std::frexp(value, &exp);  // value = frac * 2^exp, frac in [0.5, 1)
  // Bucket bounds are inclusive: the first bound at or above the fraction.
  // Past the last entry the bucket is the one ending at 2^exp itself.
  const auto j = std::lower_bound(kFractions.begin(), kFractions.end(), frac) - kFractions.begin();
  return static_cast<int32_t>(j) + (exp - 1) * kPerDoubling;
}

double NativeBucketUpperBound(int32_t index) {
  // Floor division by 8 for negative indexes too: bucket -1 ends at 2^(-1/8).
  return std::ldexp(kFractions[static_cast<size_t>(index & (kPerDoubling - 1))], (index >> kNativeSchema) + 1);
}

void NativeSpans(const std::map<int32_t, uint64_t>& counts, std::vector<BucketSpan>& spans,
                 std::vector<int64_t>& deltas) {
  spans.clear();
  deltas.clear();
  int64_t next = 0;  // the index after the last bucket written
  int64_t previous = 0;
  auto append = [&](uint64_t count) {
    ++spans.back().length;
    deltas.push_back(static_cast<int64_t>(count) - previous);
    previous = static_cast<int64_t>(count);
  };
  for (const auto& [index, count] : counts) {
    if (count == 0) continue;
    const int64_t gap = index - next;
    if (spans.empty() || gap > 2) {
      spans.push_back(BucketSpan{static_cast<int32_t>(gap), 0});
    } else {
      for (int64_t i = 0; i < gap; ++i) append(0);
    }
    append(count);
    next = int64_t{index} + 1;
  }
}

utils::Result<std::shared_ptr<Histogram>> NewHistogram(std::vector<double> upperBounds) {
  for (size_t i = 0; i < upperBounds.size(); ++i) {
    if (!std::isfinite(upperBounds[i])) {
      return utils::Error(fmt::format("histogram bound {} is not finite", upperBounds[i]));
    }
    if (i > 0 && !(upperBounds[i - 1] < upperBounds[i])) {
      return utils::Error(
          fmt::format("histogram bounds must ascend, but {} follows {}", upperBounds[i], upperBounds[i - 1]));
    }
  }
  return std::shared_ptr<Histogram>(new Histogram(std::move(upperBounds)));
}

HistogramCounts::HistogramCounts(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), classic_(bounds_.size(), 0) {}

void HistogramCounts::Observe(double seconds) {
  if (!(seconds >= 0) || std::isinf(seconds)) return;  // NaN fails the comparison
  ++count_;
  sum_ += seconds;
  // Classic bounds are inclusive too: the first bound at or above the value.
  const auto classic = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  if (classic < classic_.size()) ++classic_[classic];
  if (seconds <= kNativeZeroThreshold) {
    ++zeroCount_;
  } else {
    ++positive_[NativeBucketIndex(seconds)];
  }
}

HistogramSnapshot HistogramCounts::Snapshot() const {
  HistogramSnapshot s;
  s.buckets.reserve(bounds_.size());
  s.native.schema = kNativeSchema;
  s.native.zeroThreshold = kNativeZeroThreshold;
  s.count = count_;
  s.sum = sum_;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += classic_[i];
    s.buckets.push_back(Bucket{cumulative, bounds_[i]});
  }
  s.native.zeroCount = zeroCount_;
  NativeSpans(positive_, s.native.positiveSpans, s.native.positiveDeltas);
  return s;
}

Histogram::Histogram(std::vector<double> upperBounds) : counts_(std::move(upperBounds)) {}

void Histogram::Observe(double seconds) {
  std::lock_guard lock(mu_);
  counts_.Observe(seconds);
}

HistogramSnapshot Histogram::Snapshot() const {
  std::lock_guard lock(mu_);
  return counts_.Snapshot();
}

utils::Result<Sample> NewConstHistogram(const DescPtr& desc, const HistogramSnapshot& snapshot,
                                        const std::vector<std::string>& labelValues) {
  auto sample = NewConstHistogram(desc, snapshot.count, snapshot.sum, snapshot.buckets, labelValues);
  if (!sample) return sample;
  sample->native = snapshot.native;
  return sample;
}

}  // namespace expose

// The metrics data model: descriptors, constant samples, collectors and the
// sink through which a collector hands its samples to a gather.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/deadline.h"
#include "utils/result.h"

namespace expose {

// Values match the exposition protocol's enum so encoders can write them as is.
enum class MetricType { Counter = 0, Gauge = 1, Summary = 2, Untyped = 3, Histogram = 4 };

// The type as the text format's TYPE line and the registry's messages name
// it: "counter", "gauge", "summary", "histogram" or "untyped".
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// Immutable once made. An invalid descriptor carries its error, which is
// reported when it is registered or when a sample built on it is gathered.
struct Desc {
  std::string fqName;
  std::string help;
  std::vector<LabelPair> constLabels;       // sorted by name
  std::vector<std::string> variableLabels;  // in the order label values are given
  std::optional<utils::Error> err;
};
using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                std::vector<LabelPair> constLabels = {});

struct Quantile {
  double quantile = 0;
  double value = 0;
  bool operator==(const Quantile&) const = default;
};

struct Bucket {
  uint64_t cumulativeCount = 0;
  double upperBound = 0;
  bool operator==(const Bucket&) const = default;
};

// A run of consecutive native buckets. The first span's offset is the index
// of its first bucket; each later span's offset is the number of empty
// buckets between the end of the span before it and its own start.
struct BucketSpan {
  int32_t offset = 0;
  uint32_t length = 0;
  bool operator==(const BucketSpan&) const = default;
};

// The exponential buckets a histogram carries beside its classic ones. At
// schema s, bucket i holds the values in (2^((i-1)/2^s), 2^(i/2^s)]; values
// whose magnitude is at most zeroThreshold count in the zero bucket. Each
// delta is a bucket's count less the count of the bucket before it, over all
// spans of one sign in order (the first against 0).
struct NativeHistogram {
  int32_t schema = 0;
  double zeroThreshold = 0;
  uint64_t zeroCount = 0;
  std::vector<BucketSpan> negativeSpans;
  std::vector<int64_t> negativeDeltas;
  std::vector<BucketSpan> positiveSpans;
  std::vector<int64_t> positiveDeltas;
  bool operator==(const NativeHistogram&) const = default;
};

// One sample of a counter, gauge or untyped family (value), or of a summary or
// histogram (sampleCount, sampleSum and quantiles or buckets, and for a
// histogram optionally its native buckets).
struct Sample {
  DescPtr desc;
  MetricType type = MetricType::Untyped;
  double value = 0;
  std::vector<LabelPair> labels;  // constant and variable labels, sorted by name
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Quantile> quantiles;  // summary only, ascending by quantile
  std::vector<Bucket> buckets;      // histogram only, ascending by upper bound
  // Histogram only; initialised here so aggregate initialisers that stop
  // before it stay free of missing-initialiser warnings.
  std::optional<NativeHistogram> native = std::nullopt;
};

// Refused when the number of label values differs from the descriptor's
// variable labels, or a value is not valid UTF-8.
utils::Result<Sample> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                                     const std::vector<std::string>& labelValues);

// Same refusals as NewConstMetric. Quantiles and buckets are sorted here; a
// histogram without a +Inf bucket gets one implicitly when encoded as text.
// A histogram with native buckets is made from a snapshot (expose/histogram.h).
utils::Result<Sample> NewConstSummary(const DescPtr& desc, uint64_t count, double sum, std::vector<Quantile> quantiles,
                                      const std::vector<std::string>& labelValues);
utils::Result<Sample> NewConstHistogram(const DescPtr& desc, uint64_t count, double sum, std::vector<Bucket> buckets,
                                        const std::vector<std::string>& labelValues);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Send(Sample sample) = 0;
  // The deadline of the gather this sink collects for. Collectors that wait
  // on something outside the process stop waiting then and send what they
  // have.
  virtual utils::Deadline GatherDeadline() const { return utils::kNoDeadline; }
};

class Collector {
 public:
  virtual ~Collector() = default;
  // A collector that describes nothing is registered unchecked.
  virtual void Describe(std::vector<DescPtr>& out) const = 0;
  virtual void Collect(Sink& sink) const = 0;
};

// What a gather yields, ready for the encoders.
struct Metric {
  std::vector<LabelPair> label;
  double value = 0;
  // Summary and histogram families only.
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;
  std::optional<NativeHistogram> native = std::nullopt;  // histogram only; see Sample
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Metric> metric;
};

}  // namespace expose

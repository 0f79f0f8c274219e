/*
 * Builds the descriptors and constant samples that the rest of the exposition code passes around.
 * A descriptor is made once, with its constant labels sorted and its names checked, and keeps a
 * failed check inside itself. The sample constructors then share one helper that joins the
 * descriptor's constant labels with the caller's values, and they return an error instead of a
 * sample when that fails. Labels, quantiles and buckets are sorted on the way in, so input order
 * does not matter for them, but label values must follow the order of the variable label names.
 */
#include "expose/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "expose/names.h"
#include "utils/text.h"

namespace expose {

// Untyped leaves the switch by break, so it shares the final return with any value outside the
// enumerators.
std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Summary: return "summary";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: break;
  }
  return "untyped";
}

// The result is never null: a failed check is recorded in err and the descriptor is returned all
// the same, so a caller has to look at err to learn of it.
DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                std::vector<LabelPair> constLabels) {
  auto desc = std::make_shared<Desc>();
  desc->fqName = std::move(fqName);
  desc->help = std::move(help);
  desc->variableLabels = std::move(variableLabels);
  std::stable_sort(constLabels.begin(), constLabels.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  desc->constLabels = std::move(constLabels);

  // The first problem found is the one reported; a descriptor carries at most one error.
  auto fail = [&](std::string text) {
    if (!desc->err) desc->err = utils::Error(std::move(text));
  };
  if (!IsValidMetricName(desc->fqName)) fail(fmt::format("\"{}\" is not a valid metric name", desc->fqName));
  // Holds views into the strings of desc, which must stay unchanged while the checks run. Both
  // loops share the set, so a variable label that repeats a constant one is a duplicate too.
  std::unordered_set<std::string_view> seen;
  for (const auto& label : desc->constLabels) {
    if (!IsValidLabelName(label.name)) {
      fail(fmt::format("\"{}\" is not a valid label name for metric \"{}\"", label.name, desc->fqName));
    } else if (!seen.insert(label.name).second) {
      fail(fmt::format("duplicate label name \"{}\" in descriptor of metric \"{}\"", label.name, desc->fqName));
    }
    if (!IsValidUtf8(label.value)) {
      fail(fmt::format("label value {} of metric \"{}\" is not valid UTF-8",
                       utils::Quote(label.value, utils::QuoteEscapes::LineBreaks), desc->fqName));
    }
  }
  // Variable names keep the order given, because buildLabels matches values to them by position.
  for (const auto& name : desc->variableLabels) {
    if (!IsValidLabelName(name)) {
      fail(fmt::format("\"{}\" is not a valid label name for metric \"{}\"", name, desc->fqName));
    } else if (!seen.insert(name).second) {
      fail(fmt::format("duplicate label name \"{}\" in descriptor of metric \"{}\"", name, desc->fqName));
    }
  }
  return desc;
}

namespace {

utils::Result<std::vector<LabelPair>> buildLabels(const DescPtr& desc, const std::vector<std::string>& labelValues) {
  if (!desc) return utils::Error("a sample needs a descriptor");
  // Equal sizes are what make indexing variableLabels by the value's position valid below.
  if (labelValues.size() != desc->variableLabels.size()) {
    return utils::Error(fmt::format("metric \"{}\" has {} variable label name(s) but {} label value(s) were given",
                                    desc->fqName, desc->variableLabels.size(), labelValues.size()));
  }
  std::vector<LabelPair> labels;
  labels.reserve(desc->constLabels.size() + labelValues.size());
  labels.insert(labels.end(), desc->constLabels.begin(), desc->constLabels.end());
  for (size_t i = 0; i < labelValues.size(); ++i) {
    if (!IsValidUtf8(labelValues[i])) {
      return utils::Error(fmt::format("label value {} of metric \"{}\" is not valid UTF-8",
                                      utils::Quote(labelValues[i], utils::QuoteEscapes::LineBreaks), desc->fqName));
    }
    labels.push_back(LabelPair{desc->variableLabels[i], labelValues[i]});
  }
  // Sorting must come after the pairing by position. With constant zone=a, variable names (code,
  // app) and values (200, x), the result is app=x, code=200, zone=a.
  std::stable_sort(labels.begin(), labels.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return labels;
}

// A strict weak order that also holds when NaN turns up: NaN goes last.
bool lessNanLast(double a, double b) {
  // With a plain < a NaN would be equivalent to both 1 and 2 although 1 < 2, which breaks the
  // ordering std::stable_sort requires. Two NaNs compare as equivalent here and keep their input
  // order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

utils::Result<Sample> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                                     const std::vector<std::string>& labelValues) {
  // Summaries and histograms carry more than a single value and have their own constructors below.
  if (type != MetricType::Counter && type != MetricType::Gauge && type != MetricType::Untyped) {
    return utils::Error("a constant metric is a counter, a gauge or untyped");
  }
  auto labels = buildLabels(desc, labelValues);
  if (!labels) return labels.error();
  Sample sample;
  sample.desc = desc;
  sample.type = type;
  sample.value = value;
  sample.labels = std::move(labels).value();
  return sample;
}

utils::Result<Sample> NewConstSummary(const DescPtr& desc, uint64_t count, double sum, std::vector<Quantile> quantiles,
                                      const std::vector<std::string>& labelValues) {
  auto labels = buildLabels(desc, labelValues);
  if (!labels) return labels.error();
  std::stable_sort(quantiles.begin(), quantiles.end(),
                   [](const Quantile& a, const Quantile& b) { return lessNanLast(a.quantile, b.quantile); });
  Sample sample;
  sample.desc = desc;
  sample.type = MetricType::Summary;
  sample.labels = std::move(labels).value();
  sample.sampleCount = count;
  sample.sampleSum = sum;
  sample.quantiles = std::move(quantiles);
  return sample;
}

// Bucket counts are stored as given, neither accumulated nor compared with count. The overload
// taking a snapshot calls this one and then adds the native buckets.
utils::Result<Sample> NewConstHistogram(const DescPtr& desc, uint64_t count, double sum, std::vector<Bucket> buckets,
                                        const std::vector<std::string>& labelValues) {
  auto labels = buildLabels(desc, labelValues);
  if (!labels) return labels.error();
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return lessNanLast(a.upperBound, b.upperBound); });
  Sample sample;
  sample.desc = desc;
  sample.type = MetricType::Histogram;
  sample.labels = std::move(labels).value();
  sample.sampleCount = count;
  sample.sampleSum = sum;
  sample.buckets = std::move(buckets);
  return sample;
}

}  // namespace expose

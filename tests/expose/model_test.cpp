/*
 * Checks the building blocks that samples are made of. The name and UTF-8 rules come first;
 * NewDesc applies them and records a violation in the descriptor, and the NewConst functions
 * combine a descriptor with label values into a sample or return an error. A bad descriptor
 * therefore does not stop a sample from being built, while bad arguments to the sample itself do.
 */
#include "expose/model.h"

#include <gtest/gtest.h>

#include "expose/names.h"
#include "utils/text.h"

namespace expose {
namespace {

TEST(Names, MetricAndLabelNameRules) {
  struct Case {
    std::string_view name;
    bool metric;
    bool label;
  };
  // A colon is allowed in metric names but not in label names, and so is the prefix of two
  // underscores. A digit may not come first, and letters outside ASCII are refused for both.
  const Case cases[] = {
      {"cache_info", true, true}, {"_x", true, true},        {"a:b", true, false}, {":x", true, false},
      {"x9", true, true},         {"9x", false, false},      {"", false, false},   {"a-b", false, false},
      {"a b", false, false},      {"__name__", true, false}, {"é", false, false},  {"A_Z", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

TEST(Names, Utf8Validation) {
  struct Case {
    // A std::string with an explicit length is needed for the last case: a plain literal would be
    // cut at the zero byte, which has to count as valid text.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9", true},         // é
      {"\xe2\x82\xac", true},      // €
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated at the end
      {std::string("a\0b", 3), true},
  };
  // The text is quoted in the failure message because several cases are not printable as they
  // stand.
  for (const auto& c : cases)
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << utils::Quote(c.text, utils::QuoteEscapes::LineBreaks);
}

TEST(NewDesc, ValidDescriptorKeepsItsParts) {
  auto d = NewDesc("cache_info", "any help\nat all \\", {"type", "zone"}, {{"z", "1"}, {"a", "h\xc3\xa9"}});
  EXPECT_FALSE(d->err.has_value());
  EXPECT_EQ(d->fqName, "cache_info");
  // The help text is stored as given, with its line break and backslash not escaped.
  EXPECT_EQ(d->help, "any help\nat all \\");
  EXPECT_EQ(d->variableLabels, (std::vector<std::string>{"type", "zone"}));
  EXPECT_EQ(d->constLabels, (std::vector<LabelPair>{{"a", "h\xc3\xa9"}, {"z", "1"}}));  // sorted by name
}

// NewDesc returns a descriptor even for bad input and puts the reason in `err`. Label names must
// be unique across variable and constant labels together, so "type" in both lists is refused like
// "type" given twice in one.
TEST(NewDesc, InvalidDescriptorsCarryTheirError) {
  struct Case {
    std::string name;
    std::vector<std::string> variable;
    std::vector<LabelPair> constant;
    std::string error;
  };
  const Case cases[] = {
      {"9lives", {}, {}, "\"9lives\" is not a valid metric name"},
      {"", {}, {}, "\"\" is not a valid metric name"},
      {"ok", {"bad-label"}, {}, "\"bad-label\" is not a valid label name for metric \"ok\""},
      {"ok", {"__reserved"}, {}, "\"__reserved\" is not a valid label name for metric \"ok\""},
      {"ok", {"type", "type"}, {}, "duplicate label name \"type\" in descriptor of metric \"ok\""},
      {"ok", {"type"}, {{"type", "x"}}, "duplicate label name \"type\" in descriptor of metric \"ok\""},
      {"ok", {}, {{"zone", "\xff"}}, "label value \"\\xff\" of metric \"ok\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto d = NewDesc(c.name, "help", c.variable, c.constant);
    ASSERT_TRUE(d->err.has_value()) << c.error;
    EXPECT_EQ(d->err->Text(), c.error);
  }
}

// Values match the variable names by position, before any sorting: "z" belongs to zone and "a" to
// alpha. Only then are they merged with the constant label and ordered by name.
TEST(NewConstMetric, MergesConstantAndVariableLabelsSortedByName) {
  auto d = NewDesc("m", "h", {"zone", "alpha"}, {{"mid", "c"}});
  auto s = NewConstMetric(d, MetricType::Counter, 2.5, {"z", "a"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->desc, d);
  EXPECT_EQ(s->type, MetricType::Counter);
  EXPECT_EQ(s->value, 2.5);
  EXPECT_EQ(s->labels, (std::vector<LabelPair>{{"alpha", "a"}, {"mid", "c"}, {"zone", "z"}}));
}

TEST(NewConstMetric, Refusals) {
  auto d = NewDesc("m", "h", {"type"});
  struct Case {
    MetricType type;
    std::vector<std::string> values;
    std::string error;
  };
  // The number of values must match the names exactly, in both directions. In the UTF-8 case 0xc3
  // opens a two-byte sequence that "(" cannot continue, and the message escapes only the bad byte.
  // A summary is refused because one value cannot carry its quantiles.
  const Case cases[] = {
      {MetricType::Gauge, {}, "metric \"m\" has 1 variable label name(s) but 0 label value(s) were given"},
      {MetricType::Gauge, {"a", "b"}, "metric \"m\" has 1 variable label name(s) but 2 label value(s) were given"},
      {MetricType::Gauge, {"\xc3\x28"}, "label value \"\\xc3(\" of metric \"m\" is not valid UTF-8"},
      {MetricType::Summary, {"a"}, "a constant metric is a counter, a gauge or untyped"},
  };
  for (const auto& c : cases) {
    auto s = NewConstMetric(d, c.type, 1, c.values);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // A null descriptor gives an error instead of being dereferenced.
  EXPECT_EQ(NewConstMetric(nullptr, MetricType::Gauge, 1, {}).error().Text(), "a sample needs a descriptor");
}

TEST(NewConstMetric, InvalidDescriptorStillBuildsTheSampleForGatherToReport) {
  auto d = NewDesc("bad name", "h", {});
  auto s = NewConstMetric(d, MetricType::Gauge, 1, {});
  // The sample keeps its descriptor, so the error stays reachable through it.
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->desc->err.has_value());
}

TEST(NewConstSummaryAndHistogram, SortQuantilesAndBuckets) {
  auto d = NewDesc("lat", "h", {});
  auto s = NewConstSummary(d, 3, 1.5, {{0.9, 2}, {0.5, 1}}, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->type, MetricType::Summary);
  EXPECT_EQ(s->quantiles, (std::vector<Quantile>{{0.5, 1}, {0.9, 2}}));
  // Each bucket is a cumulative count followed by its upper bound, so {3, 1} means three
  // observations up to 1. The total of 4 leaves one above the highest bound.
  auto h = NewConstHistogram(d, 4, 2, {{3, 1}, {1, 0.1}}, {});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->type, MetricType::Histogram);
  EXPECT_EQ(h->buckets, (std::vector<Bucket>{{1, 0.1}, {3, 1}}));
}

}  // namespace
}  // namespace expose

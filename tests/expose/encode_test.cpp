#include "expose/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expose/registry.h"
#include "support.h"

namespace expose {
namespace {

TEST(FormatFloat, ShortestRoundTripWithPlainNotationForExponentsMinus4To5) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {1234567, "1.234567e+06"},  // %g-style choice by digit count would give 1234567
      {100000, "100000"},
      {120000, "120000"},
      {123456.7, "123456.7"},
      {1874, "1874"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-123.456, "-123.456"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
}

TEST(FormatFloat, EveryOutputReadsBackAsTheSameDouble) {
  // A spread of magnitudes and digit counts; strtod is the reference reader.
  double x = 1.2345678901234567e-12;
  for (int i = 0; i < 400; ++i, x *= 1.37) {
    for (const double v : {x, -x, std::nextafter(x, 0.0)}) {
      const std::string text = FormatFloat(v);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

TEST(EncodeText, ResolverExampleExactBytes) {
  Registry reg;
  ASSERT_TRUE(reg.Register(testing::ResolverFamilies()).ok());
  const auto gathered = reg.Gather();
  ASSERT_TRUE(gathered.errors.empty());
  std::string out;
  for (const auto& f : gathered.families) EncodeText(f, out);
  EXPECT_EQ(out, testing::kResolverText);
}

TEST(EncodeText, EscapesHelpAndLabelValuesAndLeavesEmptyFamiliesOut) {
  MetricFamily f;
  f.name = "m";
  f.help = "back\\slash\nnew \"quoted\"";
  f.type = MetricType::Counter;
  f.metric.push_back(Metric{{{"a", "x\\y\n\"z\""}, {"b", ""}}, 2.5, 0, 0, {}, {}});
  std::string out;
  EncodeText(f, out);
  EXPECT_EQ(out,
            "# HELP m back\\\\slash\\nnew \"quoted\"\n"
            "# TYPE m counter\n"
            "m{a=\"x\\\\y\\n\\\"z\\\"\",b=\"\"} 2.5\n");
  MetricFamily empty;
  empty.name = "nothing";
  out.clear();
  EncodeText(empty, out);
  EncodeCompactText(empty, out);
  EncodeProtoText(empty, out);
  EncodeDelimited(empty, out);
  EXPECT_EQ(out, "");
}

TEST(EncodeText, SummaryAndHistogramSeries) {
  MetricFamily s{"rpc", "rpc latency", MetricType::Summary, {}};
  s.metric.push_back(Metric{{{"op", "get"}}, 0, 7, 1.25, {{0.5, 0.1}, {0.99, 0.5}}, {}});
  MetricFamily h{"size", "sizes", MetricType::Histogram, {}};
  h.metric.push_back(Metric{{}, 0, 5, 3000, {}, {{1, 100}, {4, 1000}}});
  std::string out;
  EncodeText(s, out);
  EncodeText(h, out);
  EXPECT_EQ(out,
            "# HELP rpc rpc latency\n"
            "# TYPE rpc summary\n"
            "rpc{op=\"get\",quantile=\"0.5\"} 0.1\n"
            "rpc{op=\"get\",quantile=\"0.99\"} 0.5\n"
            "rpc_sum{op=\"get\"} 1.25\n"
            "rpc_count{op=\"get\"} 7\n"
            "# HELP size sizes\n"
            "# TYPE size histogram\n"
            "size_bucket{le=\"100\"} 1\n"
            "size_bucket{le=\"1000\"} 4\n"
            "size_bucket{le=\"+Inf\"} 5\n"
            "size_sum 3000\n"
            "size_count 5\n");
}

MetricFamily cacheFamily() {
  MetricFamily f{"cache_info", "cache \"info\"\n", MetricType::Gauge, {}};
  f.metric.push_back(Metric{{{"type", "hits"}}, 1.5e6, 0, 0, {}, {}});
  f.metric.push_back(Metric{{{"type", "h\xc3\xa9\t"}}, std::numeric_limits<double>::infinity(), 0, 0, {}, {}});
  return f;
}

TEST(EncodeProtoText, MultiLineForm) {
  std::string out;
  EncodeProtoText(cacheFamily(), out);
  EXPECT_EQ(out,
            "name: \"cache_info\"\n"
            "help: \"cache \\\"info\\\"\\n\"\n"
            "type: GAUGE\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"type\"\n"
            "    value: \"hits\"\n"
            "  >\n"
            "  gauge: <\n"
            "    value: 1.5e+06\n"
            "  >\n"
            ">\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"type\"\n"
            "    value: \"h\\303\\251\\t\"\n"
            "  >\n"
            "  gauge: <\n"
            "    value: inf\n"
            "  >\n"
            ">\n"
            "\n");
}

TEST(EncodeCompactText, OneLinePerFamily) {
  std::string out;
  EncodeCompactText(cacheFamily(), out);
  EXPECT_EQ(out,
            "name:\"cache_info\" help:\"cache \\\"info\\\"\\n\" type:GAUGE "
            "metric:<label:<name:\"type\" value:\"hits\" > gauge:<value:1.5e+06 > > "
            "metric:<label:<name:\"type\" value:\"h\\303\\251\\t\" > gauge:<value:inf > > \n");
}

TEST(CompactTextOf, SampleFormsOfEachKind) {
  struct Case {
    Metric metric;
    MetricType type;
    const char* text;
  };
  const Case cases[] = {
      {{{{"type", "hits"}}, 1201, 0, 0, {}, {}},
       MetricType::Gauge,
       "label:<name:\"type\" value:\"hits\" > gauge:<value:1201 > "},
      {{{}, -0.5, 0, 0, {}, {}}, MetricType::Counter, "counter:<value:-0.5 > "},
      {{{}, std::nan(""), 0, 0, {}, {}}, MetricType::Untyped, "untyped:<value:nan > "},
      {{{}, 0, 2, 3, {{0.5, 1}}, {}},
       MetricType::Summary,
       "summary:<sample_count:2 sample_sum:3 quantile:<quantile:0.5 value:1 > > "},
      {{{}, 0, 2, 3, {}, {{1, 0.25}}},
       MetricType::Histogram,
       "histogram:<sample_count:2 sample_sum:3 bucket:<cumulative_count:1 upper_bound:0.25 > > "},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactTextOf(c.metric, c.type), c.text);
}

}  // namespace
}  // namespace expose

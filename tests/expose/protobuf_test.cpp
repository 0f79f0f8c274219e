// The protocol-buffer encoders checked against protoc as the reference
// reader and writer of the messages in metrics.proto.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "expose/encode.h"
#include "expose/handler.h"
#include "expose/histogram.h"
#include "support.h"

namespace expose {
namespace {

// A temporary file removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/exposeXXXXXX");
    // mkstemp overwrites the six X's in place with the name it chose, so the pattern has to be a
    // writable string and holds the real path afterwards.
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = pattern;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // content is on disk before the constructor returns and a command can open the path.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { unlink(path_.c_str()); }
  // A copy would hold the same path, and the first of the two to be destroyed would unlink the
  // file under the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// protoc with `mode` (decode or encode) on the input; its standard output,
// or the error text on failure.
std::string protoc(const std::string& mode, const std::string& input) {
  // The file has to outlive the command that reads it. It is removed only when this function
  // returns, after pclose has waited for protoc to finish.
  const TempFile in(input);
  const std::string dir = TARVIK_SOURCE_DIR "/tests/expose";
  // Standard error is merged into standard output, so a complaint from protoc comes back in the
  // same string and shows up in the failed comparison.
  const std::string cmd = "protoc --" + mode + "=io.prometheus.client.MetricFamily -I '" + dir + "' '" + dir +
                          "/metrics.proto' < '" + in.path() + "' 2>&1";
  // This deleter closes the pipe if building the string throws. The normal path releases the
  // pointer first and closes by hand to obtain the exit status.
  struct Close {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Close> pipe(popen(cmd.c_str(), "r"));
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[4096];
  // Encoded messages may contain zero bytes, so the output is appended by the count fread returns
  // and not as a terminated string.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  // Releasing before pclose keeps the deleter from closing the stream a second time. The prefix
  // added on a non-zero status makes a failed run differ from any message text the tests expect.
  const int status = pclose(pipe.release());
  if (status != 0) out = "<protoc failed> " + out;
  return out;
}

// Splits a delimited stream at its varint length prefixes.
std::vector<std::string> splitDelimited(std::string_view body) {
  std::vector<std::string> messages;
  while (!body.empty()) {
    uint64_t len = 0;
    int shift = 0;
    size_t i = 0;
    while (true) {
      EXPECT_LT(i, body.size());
      // EXPECT_LT records a failure but does not stop, so this return is what prevents a read past
      // the end when the body stops inside a length prefix.
      if (i >= body.size()) return messages;
      const auto b = static_cast<uint8_t>(body[i++]);
      // Each byte carries seven bits, lowest group first, and its top bit says that another
      // follows. A length of 300 arrives as 0xAC 0x02: 0x2C gives 44, then 2 shifted by 7 adds
      // 256.
      len |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    EXPECT_LE(i + len, body.size());
    messages.emplace_back(body.substr(i, len));
    // With a truncated last message the length points past the end. Clamping keeps remove_prefix
    // within its precondition and empties the view, so the loop still ends.
    body.remove_prefix(std::min<size_t>(body.size(), i + len));
  }
  return messages;
}

// Goes through Serve with an Accept value asking for the delimited form, so content negotiation,
// framing and encoding are covered together. The messages are expected in order of family name.
TEST(Protobuf, DelimitedResolverScrapeDecodesToTheFourFamilies) {
  Registry reg;
  ASSERT_TRUE(reg.Register(testing::ResolverFamilies()).ok());
  const auto r =
      Serve(reg, "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", {});
  ASSERT_EQ(r.status, 200);
  const auto messages = splitDelimited(r.body);
  ASSERT_EQ(messages.size(), 4u);
  // Builds the text protoc prints for one gauge sample with a single "type" label. The
  // exporter_status sample has no label, so its text is written out in full below.
  auto metric = [](const std::string& type, const std::string& value) {
    return "metric {\n  label {\n    name: \"type\"\n    value: \"" + type + "\"\n  }\n  gauge {\n    value: " + value +
           "\n  }\n}\n";
  };
  EXPECT_EQ(protoc("decode", messages[0]), "name: \"cache_info\"\nhelp: \"cache info\"\ntype: GAUGE\n" +
                                               metric("hits", "1500000") + metric("misses", "823") +
                                               metric("size", "61"));
  EXPECT_EQ(protoc("decode", messages[1]), "name: \"dns_sec_info\"\nhelp: \"dns sec info\"\ntype: GAUGE\n" +
                                               metric("Indeterminate", "3") + metric("bogus", "0") +
                                               metric("insecure", "1203") + metric("secure", "14"));
  EXPECT_EQ(protoc("decode", messages[2]),
            "name: \"exporter_status\"\nhelp: \"exporter status\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: 1\n  "
            "}\n}\n");
  EXPECT_EQ(protoc("decode", messages[3]), "name: \"transactions_info\"\nhelp: \"transactions info\"\ntype: GAUGE\n" +
                                               metric("current", "2") + metric("total", "1874"));
}

// One family for each metric kind plus a sixth with native histograms. EveryKindDecodes looks the
// results up by position, so a new family belongs at the end. The Metric initialisers run labels,
// value, count, sum, quantiles, classic buckets and native part.
std::vector<MetricFamily> everyKind() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<MetricFamily> fs;
  fs.push_back(
      {"c", "", MetricType::Counter, {Metric{{{"k", "quote\" back\\ nl\n tab\t \xc3\xa9"}}, 1e-5, 0, 0, {}, {}}}});
  // A zero value and an empty label value must still be written out; an encoder that skipped them
  // as defaults would lose fields that the decoded text shows.
  fs.push_back({"u",
                "untyped help",
                MetricType::Untyped,
                {Metric{{}, -inf, 0, 0, {}, {}}, Metric{{{"a", ""}}, 0, 0, 0, {}, {}}}});
  fs.push_back({"g", "big", MetricType::Gauge, {Metric{{}, 1.7976931348623157e308, 0, 0, {}, {}}}});
  fs.push_back(
      {"s", "summary", MetricType::Summary, {Metric{{{"op", "get"}}, 0, 300, 12.5, {{0.5, 0.25}, {0.99, inf}}, {}}}});
  fs.push_back({"h",
                "histogram",
                MetricType::Histogram,
                {Metric{{}, 0, uint64_t{1} << 40, 3.5, {}, {{1, 0.1}, {uint64_t{1} << 40, inf}}}}});
  // Native buckets: one histogram as the accumulator builds it, and one by
  // hand with what the accumulator never writes (negative buckets and schema).
  auto h = NewHistogram({0.5, 1}).value();
  // Five observations with sum 10. The classic buckets are cumulative: 0, 0.5 and 0.5 fall at or
  // below 0.5, giving 3, and 1.0 raises the next to 4. The 8.0 lies above both bounds and appears
  // only in the total count and the native buckets.
  for (const double v : {0.0, 0.5, 0.5, 1.0, 8.0}) h->Observe(v);
  const auto snap = h->Snapshot();
  fs.push_back({"n",
                "native",
                MetricType::Histogram,
                {Metric{{{"name", "a"}}, 0, snap.count, snap.sum, {}, snap.buckets, snap.native},
                 Metric{{{"name", "b"}}, 0, 1, -0.25, {}, {}, NativeHistogram{-2, 0, 0, {{-2, 2}}, {1, -1}, {}, {}}}}});
  return fs;
}

TEST(Protobuf, EveryKindDecodes) {
  const auto fs = everyKind();
  std::vector<std::string> decoded;
  for (const auto& f : fs) {
    std::string out;
    // protoc decodes one bare message, so the length prefix written here has to be stripped by
    // splitDelimited first.
    EncodeDelimited(f, out);
    const auto messages = splitDelimited(out);
    ASSERT_EQ(messages.size(), 1u);
    decoded.push_back(protoc("decode", messages[0]));
  }
  EXPECT_EQ(decoded[0],
            "name: \"c\"\nhelp: \"\"\ntype: COUNTER\nmetric {\n  label {\n    name: \"k\"\n    value: \"quote\\\" "
            "back\\\\ nl\\n tab\\t \\303\\251\"\n  }\n  counter {\n    value: 1e-05\n  }\n}\n");
  EXPECT_EQ(decoded[1],
            "name: \"u\"\nhelp: \"untyped help\"\ntype: UNTYPED\nmetric {\n  untyped {\n    value: -inf\n  }\n}\n"
            "metric {\n  label {\n    name: \"a\"\n    value: \"\"\n  }\n  untyped {\n    value: 0\n  }\n}\n");
  EXPECT_EQ(
      decoded[2],
      "name: \"g\"\nhelp: \"big\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: 1.7976931348623157e+308\n  }\n}\n");
  EXPECT_EQ(decoded[3],
            "name: \"s\"\nhelp: \"summary\"\ntype: SUMMARY\nmetric {\n  label {\n    name: \"op\"\n    value: "
            "\"get\"\n  }\n  summary {\n    sample_count: 300\n    sample_sum: 12.5\n    quantile {\n      quantile: "
            "0.5\n      value: 0.25\n    }\n    quantile {\n      quantile: 0.99\n      value: inf\n    }\n  }\n}\n");
  EXPECT_EQ(decoded[4],
            "name: \"h\"\nhelp: \"histogram\"\ntype: HISTOGRAM\nmetric {\n  histogram {\n    sample_count: "
            "1099511627776\n    sample_sum: 3.5\n    bucket {\n      cumulative_count: 1\n      upper_bound: 0.1\n    "
            "}\n    bucket {\n      cumulative_count: 1099511627776\n      upper_bound: inf\n    }\n  }\n}\n");
  // A span's offset counts from the bucket after the previous span. After bucket -8 the next is
  // -7, so bucket 0 is 7 further on; after bucket 0 the next is 1, so bucket 24 is 23 further on.
  // Counts 2, 1, 1 are stored as differences: 2, -1, 0.
  EXPECT_EQ(decoded[5],
            "name: \"n\"\nhelp: \"native\"\ntype: HISTOGRAM\n"
            "metric {\n  label {\n    name: \"name\"\n    value: \"a\"\n  }\n  histogram {\n"
            "    sample_count: 5\n    sample_sum: 10\n"
            "    bucket {\n      cumulative_count: 3\n      upper_bound: 0.5\n    }\n"
            "    bucket {\n      cumulative_count: 4\n      upper_bound: 1\n    }\n"
            "    schema: 3\n    zero_threshold: 2.9387358770557188e-39\n    zero_count: 1\n"
            // 0.5 twice in bucket -8, 1 in bucket 0, 8 in bucket 24.
            "    positive_span {\n      offset: -8\n      length: 1\n    }\n"
            "    positive_span {\n      offset: 7\n      length: 1\n    }\n"
            "    positive_span {\n      offset: 23\n      length: 1\n    }\n"
            "    positive_delta: 2\n    positive_delta: -1\n    positive_delta: 0\n  }\n}\n"
            "metric {\n  label {\n    name: \"name\"\n    value: \"b\"\n  }\n  histogram {\n"
            "    sample_count: 1\n    sample_sum: -0.25\n"
            "    schema: -2\n    zero_threshold: 0\n    zero_count: 0\n"
            "    negative_span {\n      offset: -2\n      length: 2\n    }\n"
            "    negative_delta: 1\n    negative_delta: -1\n  }\n}\n");
}

// protoc reads both text forms back into exactly the bytes the wire encoder writes.
TEST(Protobuf, TextFormsReadBackAsTheWireBytes) {
  auto fs = everyKind();
  MetricFamily big{"many", "many samples", MetricType::Gauge, {}};
  // Multiples of 0.37 are generally not exact in binary, so the text forms must print enough
  // digits for protoc to recover the identical double.
  for (int i = 0; i < 300; ++i) big.metric.push_back(Metric{{{"i", std::to_string(i)}}, i * 0.37, 0, 0, {}, {}});
  fs.push_back(big);  // long enough for multi-byte length prefixes
  for (const auto& f : fs) {
    std::string wire, text, compact;
    EncodeDelimited(f, wire);
    EncodeProtoText(f, text);
    EncodeCompactText(f, compact);
    const auto messages = splitDelimited(wire);
    ASSERT_EQ(messages.size(), 1u);
    // Comparing inside EXPECT_TRUE keeps raw wire bytes out of the failure output, which shows the
    // family name and the text form instead.
    EXPECT_TRUE(protoc("encode", text) == messages[0]) << f.name << "\n" << text;
    EXPECT_TRUE(protoc("encode", compact) == messages[0]) << f.name << "\n" << compact;
    // The first family has a line break in a label value, so a count of one also shows that the
    // compact form escapes it.
    EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), 1) << f.name;
  }
}

}  // namespace
}  // namespace expose

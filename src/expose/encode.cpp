/*
 * Renders a metric family, appended to a caller's string, as text format 0.0.4, as a
 * length-delimited protocol-buffer message, or as protocol-buffer text in an indented or a compact
 * layout. EncodeFamily chooses among them. The binary form works in two passes: size functions
 * compute the lengths, then put functions write those lengths and the fields, so the two sets must
 * agree field for field. Both protocol-buffer text layouts go through TextPrinter. A family
 * without metrics adds nothing to the output in any of these forms.
 */
#include "expose/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace expose {
namespace {

// ---- numbers ----------------------------------------------------------------

// Shortest round-trip digits of a finite value, laid out as plain notation for
// decimal exponents in [-4, 6) and as scientific notation with a signed,
// at least two-digit exponent elsewhere. The scientific output of to_chars
// already has that exponent form; only the plain layout is built here.
void appendShortest(std::string& out, double value) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion cannot run out of room and its error code is not looked at.
  std::array<char, 40> sci;
  const auto res = std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  const std::string_view text(sci.data(), static_cast<size_t>(res.ptr - sci.data()));
  const size_t e = text.find('e');
  int exp = 0;
  {
    std::string_view expText = text.substr(e + 1);
    // from_chars accepts a leading minus but not a plus, so "+03" has to become "03" first.
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  }
  // 1000000 has exponent 6 and stays "1e+06"; 0.00001 has exponent -5 and stays "1e-05".
  if (exp < -4 || exp >= 6) {
    out.append(text);
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Holds the significant digits without sign or point; a round-trip double needs at most 17.
  std::array<char, 24> digits;
  size_t n = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // The point belongs after exp + 1 digits. 1234.5 arrives as "1.2345e+03": digits "12345", four
  // of them before the point. 1500 arrives as "1.5e+03": only two digits for four places, so two
  // zeros are appended and no point is written.
  if (exp >= 0) {
    const auto intDigits = static_cast<size_t>(exp) + 1;
    if (n <= intDigits) {
      out.append(digits.data(), n);
      out.append(intDigits - n, '0');
    } else {
      out.append(digits.data(), intDigits);
      out += '.';
      out.append(digits.data() + intDigits, n - intDigits);
    }
  } else {
    // For 0.00025 the exponent is -4 and the digits are "25": three zeros follow the point, giving
    // "0.00025".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits.data(), n);
  }
}

// Protocol-buffer text spells the non-finite values its own way.
void appendProtoFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    // Zero takes this path too, and a negative zero keeps its sign as "-0", unlike in AppendFloat.
    appendShortest(out, value);
  }
}

void appendUint(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer is always large enough.
  std::array<char, 24> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

// ---- text format 0.0.4 ------------------------------------------------------

void appendEscapedHelp(std::string& out, std::string_view text) {
  // Help text runs to the end of its line without quotes, so a double quote needs no escape here.
  // An unescaped newline would end the comment line early.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label values stand between double quotes, so the quote is escaped along with the backslash and
// the newline.
void appendEscapedLabelValue(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
}

// name{labels[,extraName="extraValue"]} as one sample line's head.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  out += name;
  out += suffix;
  // A series without labels is written without braces. An empty extraName means there is no extra
  // label.
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& label : labels) {
    if (!first) out += ',';
    first = false;
    out += label.name;
    out += "=\"";
    appendEscapedLabelValue(out, label.value);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    // Written unescaped: the callers pass a formatted number or "+Inf", which hold nothing to
    // escape.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

// Upper-case enum names for protocol-buffer text; the "# TYPE" line of the text format uses
// MetricTypeName instead.
std::string_view typeEnumName(MetricType type) {
  switch (type) {
    case MetricType::Counter: return "COUNTER";
    case MetricType::Gauge: return "GAUGE";
    case MetricType::Summary: return "SUMMARY";
    case MetricType::Histogram: return "HISTOGRAM";
    case MetricType::Untyped: break;
  }
  return "UNTYPED";
}

// ---- protocol-buffer wire format --------------------------------------------

// Field numbers of io.prometheus.client.
namespace field {
constexpr uint32_t kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr uint32_t kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricSummary = 4, kMetricUntyped = 5,
                   kMetricHistogram = 7;
constexpr uint32_t kLabelName = 1, kLabelValue = 2;
constexpr uint32_t kValue = 1;  // Gauge, Counter and Untyped
// Summary and histogram messages number these three fields alike, so one set of constants serves
// both.
constexpr uint32_t kSampleCount = 1, kSampleSum = 2, kQuantileOrBucket = 3;
constexpr uint32_t kQuantileQuantile = 1, kQuantileValue = 2;
constexpr uint32_t kBucketCumulativeCount = 1, kBucketUpperBound = 2;
constexpr uint32_t kSchema = 5, kZeroThreshold = 6, kZeroCount = 7, kNegativeSpan = 9, kNegativeDelta = 10,
                   kPositiveSpan = 12, kPositiveDelta = 13;
constexpr uint32_t kSpanOffset = 1, kSpanLength = 2;
}  // namespace field

// Wire types, which occupy the low three bits of a tag and tell a reader how to find the end of
// the field.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2;

// Counts the bytes putVarint writes, seven value bits to a byte: 127 takes one, 128 takes two.
// Zero still takes one byte, so the count starts at 1.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the top bit set on all bytes but the last: 300 becomes ac 02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Field 4 with the length-delimited type gives (4 << 3) | 2, the single byte 0x22.
void putTag(std::string& out, uint32_t number, uint32_t wireType) { putVarint(out, (number << 3) | wireType); }

void putDouble(std::string& out, uint32_t number, double v) {
  putTag(out, number, kFixed64);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Shifting the bits out low byte first gives the little-endian order of the wire whatever the
  // byte order of the host.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}

void putBytes(std::string& out, uint32_t number, std::string_view bytes) {
  putTag(out, number, kLengthDelimited);
  putVarint(out, bytes.size());
  out += bytes;
}

void putUint(std::string& out, uint32_t number, uint64_t v) {
  putTag(out, number, kVarint);
  putVarint(out, v);
}

// sint32 and sint64 are zigzag varints, small magnitudes of either sign short.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// Zigzag turns 0, -1, 1, -2 into 0, 1, 2, 3. As a plain varint, a negative number would take ten
// bytes.
void putSint(std::string& out, uint32_t number, int64_t v) {
  putTag(out, number, kVarint);
  putVarint(out, zigzag(v));
}

// All tags here are below 16 and take one byte.
size_t delimitedSize(size_t payload) { return 1 + varintSize(payload) + payload; }
// One tag byte and the eight bytes of the value.
constexpr size_t kDoubleFieldSize = 9;

// The body of a label message. For name "a" and value "bc" it is (1 + 1 + 1) + (1 + 1 + 2) = 7
// bytes; a caller adds the message's own tag and length through delimitedSize.
size_t labelPairSize(const LabelPair& l) { return delimitedSize(l.name.size()) + delimitedSize(l.value.size()); }
size_t quantileSize() { return 2 * kDoubleFieldSize; }
size_t bucketSize(const Bucket& b) { return 1 + varintSize(b.cumulativeCount) + kDoubleFieldSize; }
size_t spanSize(const BucketSpan& s) { return 1 + varintSize(zigzag(s.offset)) + 1 + varintSize(s.length); }

// The native fields of a histogram message, in field-number order; deltas
// are repeated fields written unpacked, as the message declares them.
size_t nativeSize(const NativeHistogram& n) {
  // The bare ones are tag bytes. With schema 3 (zigzag 6) and a zero count of 0, this line gives 2
  // + 9 + 2 = 13 bytes.
  size_t size = 1 + varintSize(zigzag(n.schema)) + kDoubleFieldSize + 1 + varintSize(n.zeroCount);
  for (const auto& s : n.negativeSpans) size += delimitedSize(spanSize(s));
  // Each unpacked delta carries its own tag. Packing them in putNative would change this sum as
  // well.
  for (const int64_t d : n.negativeDeltas) size += 1 + varintSize(zigzag(d));
  for (const auto& s : n.positiveSpans) size += delimitedSize(spanSize(s));
  for (const int64_t d : n.positiveDeltas) size += 1 + varintSize(zigzag(d));
  return size;
}

void putSpans(std::string& out, uint32_t number, const std::vector<BucketSpan>& spans) {
  for (const auto& s : spans) {
    putTag(out, number, kLengthDelimited);
    // The length goes out before the fields, so spanSize must count exactly the two fields written
    // below, including zero values.
    putVarint(out, spanSize(s));
    putSint(out, field::kSpanOffset, s.offset);
    putUint(out, field::kSpanLength, s.length);
  }
}

// Fields are written even when zero, because nativeSize counts them unconditionally. Leaving out a
// default here without the same test there would make the enclosing lengths wrong.
void putNative(std::string& out, const NativeHistogram& n) {
  putSint(out, field::kSchema, n.schema);
  putDouble(out, field::kZeroThreshold, n.zeroThreshold);
  putUint(out, field::kZeroCount, n.zeroCount);
  putSpans(out, field::kNegativeSpan, n.negativeSpans);
  for (const int64_t d : n.negativeDeltas) putSint(out, field::kNegativeDelta, d);
  putSpans(out, field::kPositiveSpan, n.positiveSpans);
  for (const int64_t d : n.positiveDeltas) putSint(out, field::kPositiveDelta, d);
}

// Size of the nested value message alone, without its tag and length, which metricSize adds. The
// branches mirror the switch in putMetric.
size_t valueMessageSize(const Metric& m, MetricType type) {
  switch (type) {
    case MetricType::Summary: {
      size_t n = 1 + varintSize(m.sampleCount) + kDoubleFieldSize;
      n += m.quantiles.size() * delimitedSize(quantileSize());
      return n;
    }
    case MetricType::Histogram: {
      size_t n = 1 + varintSize(m.sampleCount) + kDoubleFieldSize;
      for (const auto& b : m.buckets) n += delimitedSize(bucketSize(b));
      // The native fields sit in the same histogram message as the classic buckets, so both are
      // added to one length.
      if (m.native) n += nativeSize(*m.native);
      return n;
    }
    default: return kDoubleFieldSize;
  }
}

// Selects the field of the metric message that carries the value. Untyped is also the fallback for
// a number outside the enumeration.
uint32_t valueField(MetricType type) {
  switch (type) {
    case MetricType::Counter: return field::kMetricCounter;
    case MetricType::Gauge: return field::kMetricGauge;
    case MetricType::Summary: return field::kMetricSummary;
    case MetricType::Histogram: return field::kMetricHistogram;
    case MetricType::Untyped: break;
  }
  return field::kMetricUntyped;
}

// The body of one metric: label messages, then a single value message. EncodeDelimited adds the
// outer tag and length when it sums up the family.
size_t metricSize(const Metric& m, MetricType type) {
  size_t n = 0;
  for (const auto& l : m.label) n += delimitedSize(labelPairSize(l));
  return n + delimitedSize(valueMessageSize(m, type));
}

// size must be metricSize of this same metric and type. The caller has it from its sizing pass, so
// it is passed in and not computed again. A wrong value would make a reader take the following
// bytes for the wrong fields.
void putMetric(std::string& out, const Metric& m, MetricType type, size_t size) {
  putTag(out, field::kFamilyMetric, kLengthDelimited);
  putVarint(out, size);
  for (const auto& l : m.label) {
    putTag(out, field::kMetricLabel, kLengthDelimited);
    putVarint(out, labelPairSize(l));
    putBytes(out, field::kLabelName, l.name);
    putBytes(out, field::kLabelValue, l.value);
  }
  putTag(out, valueField(type), kLengthDelimited);
  putVarint(out, valueMessageSize(m, type));
  switch (type) {
    case MetricType::Summary:
      putUint(out, field::kSampleCount, m.sampleCount);
      putDouble(out, field::kSampleSum, m.sampleSum);
      for (const auto& q : m.quantiles) {
        putTag(out, field::kQuantileOrBucket, kLengthDelimited);
        putVarint(out, quantileSize());
        putDouble(out, field::kQuantileQuantile, q.quantile);
        putDouble(out, field::kQuantileValue, q.value);
      }
      break;
    case MetricType::Histogram:
      putUint(out, field::kSampleCount, m.sampleCount);
      putDouble(out, field::kSampleSum, m.sampleSum);
      // Buckets go out as stored; no +Inf bucket is added here, unlike in EncodeText.
      for (const auto& b : m.buckets) {
        putTag(out, field::kQuantileOrBucket, kLengthDelimited);
        putVarint(out, bucketSize(b));
        putUint(out, field::kBucketCumulativeCount, b.cumulativeCount);
        putDouble(out, field::kBucketUpperBound, b.upperBound);
      }
      if (m.native) putNative(out, *m.native);
      break;
    default: putDouble(out, field::kValue, m.value);
  }
}

// ---- protocol-buffer text format --------------------------------------------

// Writes fields either one per line with nested messages indented, or all on
// one line, each field followed by a space.
class TextPrinter {
 public:
  TextPrinter(std::string& out, bool compact) : out_(out), compact_(compact) {}

  void String(std::string_view name, std::string_view value) {
    head(name);
    out_ += '"';
    for (const char c : value) {
      // char may be signed, so the range test and the octal shifts work on an unsigned copy.
      const auto b = static_cast<uint8_t>(c);
      switch (c) {
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        default:
          // Control and non-ASCII bytes become three octal digits, so the two UTF-8 bytes c3 a9
          // read \303\251. The fixed width keeps a digit that follows in the text from being taken
          // as part of the escape.
          if (b < 0x20 || b >= 0x7f) {
            out_ += '\\';
            out_ += static_cast<char>('0' + (b >> 6));
            out_ += static_cast<char>('0' + ((b >> 3) & 7));
            out_ += static_cast<char>('0' + (b & 7));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    tail();
  }
  void Double(std::string_view name, double value) {
    head(name);
    appendProtoFloat(out_, value);
    tail();
  }
  void Uint(std::string_view name, uint64_t value) {
    head(name);
    appendUint(out_, value);
    tail();
  }
  void Int(std::string_view name, int64_t value) {
    head(name);
    if (value < 0) out_ += '-';
    // The magnitude is formed in unsigned arithmetic, because negating the smallest int64_t,
    // -9223372036854775808, would overflow the signed type.
    appendUint(out_, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    tail();
  }
  void Enum(std::string_view name, std::string_view value) {
    head(name);
    out_ += value;
    tail();
  }
  // Must be paired with Close. In compact form a label comes out as label:<name:"a" value:"b" >
  // with a trailing space; depth_ is kept there too but adds no spaces.
  void Open(std::string_view name) {
    indent();
    out_ += name;
    out_ += compact_ ? ":<" : ": <\n";
    depth_ += 2;
  }
  void Close() {
    // Reduced before indenting, so the closing bracket lines up with the name that opened the
    // message; an unpaired Close would wrap this unsigned count.
    depth_ -= 2;
    indent();
    out_ += compact_ ? "> " : ">\n";
  }

 private:
  void indent() {
    if (!compact_) out_.append(depth_, ' ');
  }
  void head(std::string_view name) {
    indent();
    out_ += name;
    out_ += compact_ ? ":" : ": ";
  }
  void tail() { out_ += compact_ ? ' ' : '\n'; }

  std::string& out_;
  bool compact_;
  size_t depth_ = 0;
};

void printSpans(TextPrinter& p, std::string_view name, const std::vector<BucketSpan>& spans) {
  for (const auto& s : spans) {
    p.Open(name);
    p.Int("offset", s.offset);
    p.Uint("length", s.length);
    p.Close();
  }
}

// In the same field order as the wire form, so both read back alike.
void printNative(TextPrinter& p, const NativeHistogram& n) {
  p.Int("schema", n.schema);
  p.Double("zero_threshold", n.zeroThreshold);
  p.Uint("zero_count", n.zeroCount);
  printSpans(p, "negative_span", n.negativeSpans);
  for (const int64_t d : n.negativeDeltas) p.Int("negative_delta", d);
  printSpans(p, "positive_span", n.positiveSpans);
  for (const int64_t d : n.positiveDeltas) p.Int("positive_delta", d);
}

// Prints the fields of a metric without the enclosing "metric" message, so printFamily can wrap
// them and CompactTextOf can show them bare.
void printMetricFields(TextPrinter& p, const Metric& m, MetricType type) {
  for (const auto& l : m.label) {
    p.Open("label");
    p.String("name", l.name);
    p.String("value", l.value);
    p.Close();
  }
  switch (type) {
    case MetricType::Summary:
      p.Open("summary");
      p.Uint("sample_count", m.sampleCount);
      p.Double("sample_sum", m.sampleSum);
      for (const auto& q : m.quantiles) {
        p.Open("quantile");
        p.Double("quantile", q.quantile);
        p.Double("value", q.value);
        p.Close();
      }
      p.Close();
      break;
    case MetricType::Histogram:
      p.Open("histogram");
      p.Uint("sample_count", m.sampleCount);
      p.Double("sample_sum", m.sampleSum);
      for (const auto& b : m.buckets) {
        p.Open("bucket");
        p.Uint("cumulative_count", b.cumulativeCount);
        p.Double("upper_bound", b.upperBound);
        p.Close();
      }
      if (m.native) printNative(p, *m.native);
      p.Close();
      break;
    default:
      // MetricTypeName supplies the message's field name here and the type on the "# TYPE" line,
      // so a change to its strings alters both formats.
      p.Open(MetricTypeName(type));
      p.Double("value", m.value);
      p.Close();
  }
}

void printFamily(const MetricFamily& family, std::string& out, bool compact) {
  if (family.metric.empty()) return;
  TextPrinter p(out, compact);
  p.String("name", family.name);
  p.String("help", family.help);
  p.Enum("type", typeEnumName(family.type));
  for (const auto& m : family.metric) {
    p.Open("metric");
    printMetricFields(p, m, family.type);
    p.Close();
  }
  // In the indented layout the last Close has already ended its line, so this leaves a blank line
  // between families. In the compact layout it ends the family's single line.
  out += '\n';
}

}  // namespace

void AppendFloat(std::string& out, double value) {
  // NaN fails the three comparisons and reaches its own test. The non-finite values must be caught
  // before appendShortest, which looks for an exponent in the digits.
  if (value == 0) {  // also -0
    out += '0';
  } else if (value == 1) {
    out += '1';
  } else if (value == -1) {
    out += "-1";
  } else if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    appendShortest(out, value);
  }
}

std::string FormatFloat(double value) {
  std::string out;
  AppendFloat(out, value);
  return out;
}

// Writes the HELP and TYPE lines once, then the samples of each metric. The native part of a
// histogram has no place in this format and is not written; its buckets, sum and count are.
void EncodeText(const MetricFamily& family, std::string& out) {
  if (family.metric.empty()) return;
  out += "# HELP ";
  out += family.name;
  out += ' ';
  appendEscapedHelp(out, family.help);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += MetricTypeName(family.type);
  out += '\n';
  // Reused for the quantile and bucket bounds. AppendFloat appends, so it is cleared before each
  // use.
  std::string bound;
  for (const auto& m : family.metric) {
    switch (family.type) {
      case MetricType::Summary:
        for (const auto& q : m.quantiles) {
          bound.clear();
          AppendFloat(bound, q.quantile);
          appendSeries(out, family.name, "", m.label, "quantile", bound);
          out += ' ';
          AppendFloat(out, q.value);
          out += '\n';
        }
        break;
      case MetricType::Histogram: {
        // Tracked per metric, since each label set needs its own +Inf bucket.
        bool sawInf = false;
        for (const auto& b : m.buckets) {
          bound.clear();
          AppendFloat(bound, b.upperBound);
          // Negative infinity is a bound like others and does not count as the final bucket.
          sawInf = sawInf || (std::isinf(b.upperBound) && b.upperBound > 0);
          appendSeries(out, family.name, "_bucket", m.label, "le", bound);
          out += ' ';
          appendUint(out, b.cumulativeCount);
          out += '\n';
        }
        // Every observation falls into the +Inf bucket; readers expect to see it.
        if (!sawInf) {
          // With 7 samples and stored buckets le="1" at 3 and le="5" at 6, this adds le="+Inf" at
          // 7, which matches the _count line below.
          appendSeries(out, family.name, "_bucket", m.label, "le", "+Inf");
          out += ' ';
          appendUint(out, m.sampleCount);
          out += '\n';
        }
        break;
      }
      default:
        appendSeries(out, family.name, "", m.label);
        out += ' ';
        AppendFloat(out, m.value);
        out += '\n';
        // Goes on to the next metric. A break would only leave the switch and give a counter or
        // gauge the _sum and _count lines meant for summaries and histograms.
        continue;
    }
    appendSeries(out, family.name, "_sum", m.label);
    out += ' ';
    AppendFloat(out, m.sampleSum);
    out += '\n';
    appendSeries(out, family.name, "_count", m.label);
    out += ' ';
    appendUint(out, m.sampleCount);
    out += '\n';
  }
}

void EncodeDelimited(const MetricFamily& family, std::string& out) {
  // Not even a zero length is written, so a reader sees no message at all for an empty family.
  if (family.metric.empty()) return;
  std::vector<size_t> sizes;
  sizes.reserve(family.metric.size());
  // The bytes of name, help and type. For name "up", empty help and a type number below 128 this
  // is 4 + 2 + 2 = 8. A gauge without labels has an 11-byte body and adds 13, so total is 21.
  size_t total = delimitedSize(family.name.size()) + delimitedSize(family.help.size()) + 1 +
                 varintSize(static_cast<uint64_t>(family.type));
  for (const auto& m : family.metric) {
    // Kept for the writing pass, in the order of family.metric, so the buckets and labels need not
    // be summed again for the metric's own length.
    sizes.push_back(metricSize(m, family.type));
    total += delimitedSize(sizes.back());
  }
  // Room for the existing content, the length prefix and the message, so the string does not grow
  // again while the fields are written.
  out.reserve(out.size() + varintSize(total) + total);
  // The prefix does not count its own bytes. It lets a reader separate families that follow one
  // another in the same output.
  putVarint(out, total);
  putBytes(out, field::kFamilyName, family.name);
  putBytes(out, field::kFamilyHelp, family.help);
  // The enumerator's number goes onto the wire as it is, so renumbering MetricType would change
  // the meaning of the message.
  putUint(out, field::kFamilyType, static_cast<uint64_t>(family.type));
  for (size_t i = 0; i < family.metric.size(); ++i) putMetric(out, family.metric[i], family.type, sizes[i]);
}

void EncodeProtoText(const MetricFamily& family, std::string& out) { printFamily(family, out, false); }

void EncodeCompactText(const MetricFamily& family, std::string& out) { printFamily(family, out, true); }

// No default branch: a value outside the enumeration appends nothing.
void EncodeFamily(Format format, const MetricFamily& family, std::string& out) {
  switch (format) {
    case Format::Text: EncodeText(family, out); return;
    case Format::Delimited: EncodeDelimited(family, out); return;
    case Format::ProtoText: EncodeProtoText(family, out); return;
    case Format::CompactText: EncodeCompactText(family, out); return;
  }
}

// Describes one metric on a single line, without a family header or a closing newline. The space
// after the last field stays in the result.
std::string CompactTextOf(const Metric& metric, MetricType type) {
  std::string out;
  TextPrinter p(out, true);
  printMetricFields(p, metric, type);
  return out;
}

}  // namespace expose

#include "expose/negotiate.h"

#include <gtest/gtest.h>

namespace expose {
namespace {

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=";
constexpr const char* kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; escaping=";
constexpr const char* kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; escaping=";
constexpr const char* kProto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

struct FormatCase {
  std::string accept;
  Format format;
  std::string contentType;
};

void check(const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) {
    const auto choice = NegotiateFormat(c.accept);
    EXPECT_EQ(choice.format, c.format) << c.accept;
    EXPECT_EQ(choice.ContentType(), c.contentType) << c.accept;
  }
}

const std::string proto = kProto;
const std::string u = "underscores";

TEST(NegotiateFormat, ScraperDefaultsAndPlainCases) {
  check({
      {"", Format::Text, kText + u},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::Text, kText + u},
      {proto + ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
               "application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::Delimited, kDelimited + u},
      {"application/openmetrics-text;version=1.0.0", Format::Text, kText + u},
      {"text/plain;version=1.0.0", Format::Text, kText + u},
      {"text/plain", Format::Text, kText + u},
      {proto + ";encoding=text", Format::ProtoText, kProtoText + u},
      {proto + ";encoding=compact-text", Format::CompactText, kCompact + u},
      {proto, Format::Text, kText + u},  // no encoding: not chosen
      {proto + ";encoding=json", Format::Text, kText + u},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::Text, kText + u},
  });
}

TEST(NegotiateFormat, WeightsOrderTheClauses) {
  check({
      {proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", Format::Delimited, kDelimited + u},
      {"text/plain;version=0.0.4;q=0.3," + proto + ";encoding=delimited;q=0.7", Format::Delimited, kDelimited + u},
      {"text/plain;version=0.0.4;q=0.7," + proto + ";encoding=delimited;q=0.3", Format::Text, kText + u},
      // equal weights: the order written
      {proto + ";encoding=text;q=0.5," + proto + ";encoding=delimited;q=0.5", Format::ProtoText, kProtoText + u},
      {proto + ";encoding=delimited;q=0.5," + proto + ";encoding=text;q=0.5", Format::Delimited, kDelimited + u},
      // absent weight is 1; unreadable weight is 0
      {"text/plain;q=0.9," + proto + ";encoding=delimited", Format::Delimited, kDelimited + u},
      {proto + ";encoding=delimited;q=high,text/plain;q=0.1", Format::Text, kText + u},
      {proto + ";encoding=delimited;q=nan,text/plain;q=0.1", Format::Text, kText + u},
      {proto + ";encoding=delimited;q=1e-1,text/plain;q=0.01", Format::Delimited, kDelimited + u},
      {proto + ";encoding=delimited;q=+0.5,text/plain;q=0.4", Format::Delimited, kDelimited + u},
      // weight 0 only orders; it does not forbid
      {proto + ";encoding=delimited;q=0", Format::Delimited, kDelimited + u},
      // "Q" is not the weight parameter
      {"text/plain;q=0.5," + proto + ";encoding=delimited;Q=0.1", Format::Delimited, kDelimited + u},
  });
}

TEST(NegotiateFormat, ClauseAndParameterSyntax) {
  check({
      // spaces around clauses, types, parameter names and values
      {"  application/json ,  " + std::string("application/vnd.google.protobuf ; proto = "
                                              "io.prometheus.client.MetricFamily ; encoding = compact-text "),
       Format::CompactText, kCompact + u},
      // names and values compare exactly
      {"Text/Plain", Format::Text, kText + u},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=Delimited", Format::Text,
       kText + u},
      // a parameter with two equals signs, or none, is ignored
      {proto + ";encoding=delimited=x", Format::Text, kText + u},
      {proto + ";encoding;encoding=text", Format::ProtoText, kProtoText + u},
      // the last value given for a parameter counts
      {proto + ";encoding=text;encoding=delimited", Format::Delimited, kDelimited + u},
      // a clause with no slash or two is ignored
      {"application/vnd.google.protobuf/x;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::Text,
       kText + u},
      {"garbage;escaping=dots", Format::Text, kText + u},
      {",,,;;;===", Format::Text, kText + u},
  });
}

TEST(NegotiateFormat, EscapingSchemeWalk) {
  check({
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8,text/plain;version=0.0.4;q=0.3", Format::Text,
       kText + std::string("allow-utf-8")},
      {"text/plain;escaping=dots", Format::Text, kText + std::string("dots")},
      {proto + ";encoding=delimited;escaping=values", Format::Delimited, kDelimited + std::string("values")},
      {"text/plain;escaping=bogus", Format::Text, kText + u},
      // a later clause's scheme overrides an earlier one up to the chosen clause
      {"application/json;escaping=dots;q=0.9,application/xml;escaping=values;q=0.8,text/plain;q=0.7", Format::Text,
       kText + std::string("values")},
      // clauses after the chosen one have no say
      {"text/plain;q=0.9,application/json;escaping=dots;q=0.8", Format::Text, kText + u},
      // wildcards come last whatever their weight, and are never chosen
      {"*/*;escaping=dots;q=1,text/plain;q=0.1", Format::Text, kText + u},
      {"*/*;escaping=dots", Format::Text, kText + std::string("dots")},
      {"*;escaping=values", Format::Text, kText + std::string("values")},
      {"text/*;escaping=allow-utf-8,application/json", Format::Text, kText + std::string("allow-utf-8")},
      {"*/plain;escaping=dots;q=0.1,*/*;escaping=values;q=0.9", Format::Text, kText + std::string("dots")},
  });
}

TEST(NegotiateFormat, HugeAndHostileInputStaysLinearAndValid) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "application/x" + std::to_string(i) + ";q=0." + std::to_string(i % 10) + ",";
  many += proto + ";encoding=delimited;q=0.95";
  check({
      {many, Format::Delimited, kDelimited + u},
      {std::string(100000, ','), Format::Text, kText + u},
      {std::string(100000, ';'), Format::Text, kText + u},
      {"\xff\xfe/\xc3;q=\x80,text/plain", Format::Text, kText + u},
      {std::string("text/plain\0;version=0.0.4", 25), Format::Text, kText + u},
  });
}

struct EncodingCase {
  std::vector<std::string_view> fields;
  Encoding encoding;
};

TEST(NegotiateEncoding, Choice) {
  const EncodingCase cases[] = {
      {{}, Encoding::Identity},
      {{""}, Encoding::Identity},
      {{"gzip"}, Encoding::Gzip},
      {{"zstd"}, Encoding::Zstd},
      {{"zstd, gzip"}, Encoding::Gzip},  // equal weights: offer order
      {{"zstd;q=1.0, gzip;q=0.9"}, Encoding::Zstd},
      {{"*"}, Encoding::Identity},
      {{"gzip;q=0"}, Encoding::Identity},
      {{"br, deflate"}, Encoding::Identity},
      {{"GZIP"}, Encoding::Identity},                   // names are case-sensitive
      {{"gzip;q=0, *;q=0.5"}, Encoding::Identity},      // * reaches identity first
      {{"identity;q=0, *;q=0.5"}, Encoding::Identity},  // * names identity too, and it is offered first
      {{"identity;q=0, gzip;q=0.5"}, Encoding::Gzip},
      {{"identity;q=0.1, zstd;q=0.2"}, Encoding::Zstd},
      {{"gzip, deflate, br, zstd"}, Encoding::Gzip},
      {{"br;q=1.0, zstd;q=0.9, gzip;q=0.8, *;q=0.1"}, Encoding::Zstd},
      // every field counts, in order
      {{"br", "zstd"}, Encoding::Zstd},
      {{"zstd;q=0.5", "gzip;q=0.4"}, Encoding::Zstd},
      // blanks around commas and semicolons
      {{"br \t,\t zstd \t; \tq=0.5"}, Encoding::Zstd},
      // a weight may exceed 1 after "1."
      {{"gzip;q=0.9, zstd;q=1.5"}, Encoding::Zstd},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto f : c.fields) shown += "[" + std::string(f) + "]";
    EXPECT_EQ(NegotiateEncoding(c.fields), c.encoding) << shown;
  }
}

TEST(NegotiateEncoding, StoppingRules) {
  const EncodingCase cases[] = {
      // an empty entry ends the field
      {{"br,,zstd"}, Encoding::Identity},
      {{",gzip"}, Encoding::Identity},
      // a parameter other than q= drops the entry and ends the field
      {{"zstd;level=1, gzip"}, Encoding::Identity},
      {{"zstd;q =0.5, gzip"}, Encoding::Identity},
      // a malformed weight likewise
      {{"zstd;q=2, gzip"}, Encoding::Identity},
      {{"zstd;q=.5, gzip"}, Encoding::Identity},
      {{"zstd;q=, gzip"}, Encoding::Identity},
      // anything but a comma after a complete entry ends the field; the entry counts
      {{"zstd;q=0.5x, gzip"}, Encoding::Zstd},
      {{"zstd gzip"}, Encoding::Zstd},
      {{"br;q=0.9 ;q=0.8, gzip"}, Encoding::Identity},
      // only that field ends; the next field is read
      {{"br,,gzip", "zstd"}, Encoding::Zstd},
      // slashes belong to the name
      {{"x/gzip, zstd"}, Encoding::Zstd},
      // bytes outside the token set end the field at once
      {{"\xffgzip, zstd"}, Encoding::Identity},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateEncoding(c.fields), c.encoding) << c.fields.front();
}

// A compression that cannot be used leaves the client's next choice, which is
// what a client that named nothing else gets too.
TEST(NegotiateEncoding, LeavingOneOutGivesTheNextChoice) {
  struct Case {
    std::vector<std::string_view> fields;
    Encoding without;
    Encoding encoding;
  };
  const Case cases[] = {
      {{"zstd"}, Encoding::Zstd, Encoding::Identity},
      {{"zstd;q=1.0, gzip;q=0.9"}, Encoding::Zstd, Encoding::Gzip},
      {{"gzip;q=0.1", "zstd"}, Encoding::Zstd, Encoding::Gzip},
      {{"zstd, identity;q=0.5, gzip;q=0.4"}, Encoding::Zstd, Encoding::Identity},
      {{"zstd, gzip;q=0"}, Encoding::Zstd, Encoding::Identity},
      {{"zstd, *;q=0.5"}, Encoding::Zstd, Encoding::Identity},  // * reaches identity first
      {{"gzip, zstd;q=0.5"}, Encoding::Gzip, Encoding::Zstd},
      {{"zstd;q=1.0, gzip;q=0.9"}, Encoding::Gzip, Encoding::Zstd},          // not the choice: no change
      {{"identity;q=0.1, zstd;q=0.2"}, Encoding::Identity, Encoding::Zstd},  // identity is always offered
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateEncoding(c.fields, c.without), c.encoding)
        << c.fields.back() << " without " << ContentEncoding(c.without);
  }
}

TEST(NegotiateEncoding, HugeInputStaysValid) {
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "x" + std::to_string(i) + ";q=0.5, ";
  many += "zstd;q=0." + std::string(5000, '9');
  std::string digits = "gzip;q=0." + std::string(100000, '1');
  EXPECT_EQ(NegotiateEncoding({many}), Encoding::Zstd);
  EXPECT_EQ(NegotiateEncoding({digits}), Encoding::Gzip);
  EXPECT_EQ(ContentEncoding(Encoding::Gzip), "gzip");
  EXPECT_EQ(ContentEncoding(Encoding::Zstd), "zstd");
  EXPECT_EQ(ContentEncoding(Encoding::Identity), "");
}

}  // namespace
}  // namespace expose

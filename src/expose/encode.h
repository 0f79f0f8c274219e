// Encoders for the exposition formats. Each appends one family to a buffer;
// a family without samples writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "expose/model.h"

namespace expose {

enum class Format {
  Text,         // text exposition format 0.0.4
  Delimited,    // protocol-buffer messages, each preceded by its length as a varint
  ProtoText,    // protocol-buffer text format, one family after another
  CompactText,  // protocol-buffer text format on one line per family
};

// A number as the text format writes it: "NaN", "+Inf", "-Inf", otherwise the
// shortest decimal that reads back as the same double, in plain notation
// when the decimal exponent is in [-4, 6) and as d.ddde±XX elsewhere.
std::string FormatFloat(double value);
void AppendFloat(std::string& out, double value);

// A histogram's native buckets have no form in the text format, which
// writes its classic buckets only; the protocol-buffer forms write both.
void EncodeText(const MetricFamily& family, std::string& out);
void EncodeDelimited(const MetricFamily& family, std::string& out);
void EncodeProtoText(const MetricFamily& family, std::string& out);
void EncodeCompactText(const MetricFamily& family, std::string& out);
void EncodeFamily(Format format, const MetricFamily& family, std::string& out);

// One sample in the one-line protocol-buffer text form, as error messages
// show it: `label:<name:"type" value:"hits" > gauge:<value:1201 > `.
std::string CompactTextOf(const Metric& metric, MetricType type);

}  // namespace expose

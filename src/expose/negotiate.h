// Choice of exposition format (from the Accept header) and of compression
// (from the Accept-Encoding header fields). Any input yields an answer:
// whatever cannot be understood falls back to the text format and no
// compression.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expose/encode.h"

namespace expose {

struct FormatChoice {
  Format format = Format::Text;
  std::string escaping = "underscores";
  // The base type of the format followed by "; escaping=<scheme>".
  std::string ContentType() const;
};

// accept: the first Accept header field, empty when there is none.
FormatChoice NegotiateFormat(std::string_view accept);

enum class Encoding { Identity, Gzip, Zstd };

// Every Accept-Encoding header field, in order. Identity also stands for
// "nothing acceptable": the body then goes out uncompressed. without: a
// compression that cannot be used for this answer, left out of the choice
// (identity is always offered).
Encoding NegotiateEncoding(const std::vector<std::string_view>& acceptEncoding,
                           std::optional<Encoding> without = std::nullopt);

// "gzip" or "zstd"; empty for Identity.
std::string_view ContentEncoding(Encoding encoding);

}  // namespace expose

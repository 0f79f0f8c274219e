// Both header parsers of the exposition handler on arbitrary bytes. The input
// is split at the first NUL byte: the Accept value before it, the
// Accept-Encoding fields after it (one field per further NUL-separated part).
// Whatever comes in, the answer must be one of the known formats and codings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "expose/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view accept = input.substr(0, cut);
  std::vector<std::string_view> encodings;
  if (cut != std::string_view::npos) {
    std::string_view rest = input.substr(cut + 1);
    while (true) {
      const size_t at = rest.find('\0');
      encodings.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }

  const auto choice = expose::NegotiateFormat(accept);
  const std::string type = choice.ContentType();
  const bool knownScheme = choice.escaping == "underscores" || choice.escaping == "allow-utf-8" ||
                           choice.escaping == "dots" || choice.escaping == "values";
  if (!knownScheme || !type.ends_with("; escaping=" + choice.escaping)) abort();
  if (!(type.starts_with("text/plain; version=0.0.4; charset=utf-8;") ||
        type.starts_with("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="))) {
    abort();
  }

  const auto encoding = expose::NegotiateEncoding(encodings);
  if (encoding != expose::Encoding::Identity && encoding != expose::Encoding::Gzip &&
      encoding != expose::Encoding::Zstd) {
    abort();
  }
  // A compression that cannot run is never the answer without it.
  for (const auto without : {expose::Encoding::Gzip, expose::Encoding::Zstd}) {
    if (expose::NegotiateEncoding(encodings, without) == without) abort();
  }
  return 0;
}

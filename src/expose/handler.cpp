#include "expose/handler.h"

#include <fmt/format.h>

#include "expose/compress.h"
#include "expose/encode.h"
#include "expose/negotiate.h"

namespace expose {
namespace {

// Expects at least one error, as Serve ensures. A single error is shown bare; two become "2
// error(s) occurred:" with each on its own "* " line.
Response errorResponse(const std::vector<utils::Error>& errors) {
  std::string text;
  if (errors.size() == 1) {
    text = errors.front().Text();
  } else {
    text = fmt::format("{} error(s) occurred:", errors.size());
    for (const auto& err : errors) {
      text += "\n* ";
      text += err.Text();
    }
  }
  Response res;
  res.status = 500;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  res.body = "An error has occurred while serving metrics:\n\n" + text + "\n";
  return res;
}

// Encodes family by family so that only one family's worth of uncompressed
// bytes is held at a time.
utils::Status writeBody(const std::vector<MetricFamily>& families, Format format, Encoding encoding, std::string& body,
                        CompressorCache* cache, const CompressorFactory& newCompressor) {
  auto compressor = newCompressor(encoding, body, cache);
  if (!compressor) return compressor.error();
  std::string scratch;
  for (const auto& family : families) {
    // EncodeFamily appends, so without this the families already written would go out again.
    scratch.clear();
    EncodeFamily(format, family, scratch);
    if (auto st = (*compressor)->Write(scratch); !st) return st;
  }
  // Finish's status counts too: a failure at the very end also sends Serve to its fallback.
  return (*compressor)->Finish();
}

}  // namespace

Response Serve(const Registry& registry, std::string_view accept, const std::vector<std::string_view>& acceptEncoding,
               CompressorCache* cache, const CompressorFactory& newCompressor, utils::Deadline deadline) {
  Gathered gathered = registry.Gather(deadline);
  if (!gathered.errors.empty()) return errorResponse(gathered.errors);

  const FormatChoice format = NegotiateFormat(accept);
  Encoding encoding = NegotiateEncoding(acceptEncoding);
  Response res;
  res.status = 200;
  auto st = writeBody(gathered.families, format.format, encoding, res.body, cache, newCompressor);
  if (!st) {
    // A compressor that cannot run (zstd without its library, or out of
    // memory) must not cost the scrape: the client's next choice without
    // it, which may well be no compression.
    res.body.clear();
    encoding = NegotiateEncoding(acceptEncoding, encoding);
    st = writeBody(gathered.families, format.format, encoding, res.body, cache, newCompressor);
  }
  if (!st) {
    res.body.clear();
    encoding = Encoding::Identity;
    (void)writeBody(gathered.families, format.format, encoding, res.body, nullptr, newCompressor);
  }
  res.headers.emplace_back("Content-Type", format.ContentType());
  if (encoding != Encoding::Identity)
    res.headers.emplace_back("Content-Encoding", std::string(ContentEncoding(encoding)));
  return res;
}

}  // namespace expose

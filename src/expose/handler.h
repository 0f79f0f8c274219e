// The exposition handler, independent of any HTTP library: from a registry and
// the request's Accept / Accept-Encoding header fields, the status, headers and
// (possibly compressed) body of the answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expose/compress.h"
#include "expose/registry.h"
#include "utils/deadline.h"

namespace expose {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Makes a compressor as NewCompressor does. Real compressors almost never fail
// (zstd does when its library cannot be loaded), so a test passes one of these
// to reach the fallbacks: the client's next choice, then no compression.
using CompressorFactory =
    std::function<utils::Result<std::unique_ptr<Compressor>>(Encoding, std::string& out, CompressorCache* cache)>;

// accept: the first Accept header field, or empty when absent.
// acceptEncoding: every Accept-Encoding header field, in order.
// cache: where a long-lived caller keeps compression state between answers.
// newCompressor: where the answer's compressors come from, the fallback's too.
// deadline: when the gather's collectors stop waiting on the outside world.
Response Serve(const Registry& registry, std::string_view accept, const std::vector<std::string_view>& acceptEncoding,
               CompressorCache* cache = nullptr, const CompressorFactory& newCompressor = NewCompressor,
               utils::Deadline deadline = utils::kNoDeadline);

}  // namespace expose

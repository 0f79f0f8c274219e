// Stream compressors for the response body: data goes in piece by piece and
// the compressed bytes are appended to a caller's buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "expose/negotiate.h"
#include "utils/result.h"

namespace expose {

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual utils::Status Write(std::string_view data) = 0;
  // Ends the stream; nothing may be written afterwards.
  virtual utils::Status Finish() = 0;
};

// gzip at the default level or zstd at level 1, appending to out (which must
// outlive the compressor); Identity copies the bytes as they are.
utils::Result<std::unique_ptr<Compressor>> NewCompressor(Encoding encoding, std::string& out);

}  // namespace expose

// Stream compressors for the response body: data goes in piece by piece and
// the compressed bytes are appended to a caller's buffer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "expose/negotiate.h"
#include "expose/zstd_library.h"
#include "utils/result.h"

namespace expose {

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual utils::Status Write(std::string_view data) = 0;
  // Ends the stream; nothing may be written afterwards.
  virtual utils::Status Finish() = 0;
};

// Keeps one finished gzip stream for the next response. A fresh stream
// allocates about 256 KiB that the allocator gives back to the system once
// the response is done, so every gzip response faulted in new pages again
// (0.2 to 0.5 ms a scrape); a reset stream costs nothing. At most one stream
// is kept, so the memory it holds is bounded by that one stream. It also
// names where its zstd answers get the library from.
class CompressorCache {
 public:
  struct GzipStream;
  struct GzipStreamDelete {
    void operator()(GzipStream* stream) const;
  };
  using GzipStreamPtr = std::unique_ptr<GzipStream, GzipStreamDelete>;

  explicit CompressorCache(ZstdLoader& zstd = ProcessZstd());
  ~CompressorCache();
  CompressorCache(const CompressorCache&) = delete;
  CompressorCache& operator=(const CompressorCache&) = delete;

  // The kept stream, or null when there is none (or another response has it).
  GzipStreamPtr TakeGzip();
  // Keeps a stream that finished cleanly, unless one is already kept.
  void PutGzip(GzipStreamPtr stream);

  ZstdLoader& Zstd() const { return zstd_; }

 private:
  ZstdLoader& zstd_;
  std::mutex mu_;
  GzipStreamPtr gzip_;
};

// gzip at the default level or zstd at level 1, appending to out (which must
// outlive the compressor); Identity copies the bytes as they are. With a
// cache, the gzip stream is taken from it and handed back after Finish, and
// zstd is loaded by the cache's loader (else by ProcessZstd). zstd fails here
// when its library cannot be loaded.
utils::Result<std::unique_ptr<Compressor>> NewCompressor(Encoding encoding, std::string& out,
                                                         CompressorCache* cache = nullptr);

}  // namespace expose

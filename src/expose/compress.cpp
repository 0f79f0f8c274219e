/*
 * Produces a response body as gzip, zstd or unchanged bytes, appended to a string that the caller
 * owns. NewCompressor picks and initialises the implementation; the caller then calls Write as
 * often as needed and Finish once. With a cache, the gzip side borrows its deflate state and gives
 * it back on destruction, while zstd is reached through a table of functions loaded at run time.
 * The gzip and zstd loops both grow the output by a chunk, compress into it and trim what was not
 * used.
 */
#include "expose/compress.h"

#define ZLIB_CONST
#include <fmt/format.h>
#include <zlib.h>

#include "expose/zstd_library.h"

namespace expose {
namespace {

constexpr size_t kChunk = 16 * 1024;

class Identity : public Compressor {
 public:
  explicit Identity(std::string& out) : out_(out) {}
  utils::Status Write(std::string_view data) override {
    out_ += data;
    return {};
  }
  utils::Status Finish() override { return {}; }

 private:
  std::string& out_;
};

}  // namespace

// zlib's internal state points back at its z_stream, so the struct must stay at one address; hence
// no copies, and ownership passes by pointer.
struct CompressorCache::GzipStream {
  GzipStream() = default;
  ~GzipStream() {
    if (ready) deflateEnd(&zs);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  z_stream zs{};
  // Set after deflateInit2 succeeds, so the destructor never ends a stream that was not started.
  bool ready = false;
};

void CompressorCache::GzipStreamDelete::operator()(GzipStream* stream) const { delete stream; }

CompressorCache::CompressorCache(ZstdLoader& zstd) : zstd_(zstd) {}
CompressorCache::~CompressorCache() = default;

// The move leaves the slot null, so a second response running at the same time finds nothing and
// starts its own stream.
CompressorCache::GzipStreamPtr CompressorCache::TakeGzip() {
  std::lock_guard lock(mu_);
  return std::move(gzip_);
}

// When the slot is already filled, the surplus stream is freed as the parameter goes away.
void CompressorCache::PutGzip(GzipStreamPtr stream) {
  std::lock_guard lock(mu_);
  if (!gzip_) gzip_ = std::move(stream);
}

namespace {

class Gzip : public Compressor {
 public:
  Gzip(std::string& out, CompressorCache* cache) : out_(out), cache_(cache) {}
  ~Gzip() override {
    // The stream goes back here, not in Finish, so the cache must outlive the compressor. One that
    // failed or was never finished is freed with stream_ instead.
    if (cache_ != nullptr && finished_) cache_->PutGzip(std::move(stream_));
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  utils::Status Init() {
    if (cache_ != nullptr) stream_ = cache_->TakeGzip();
    // A reset keeps the buffers and the settings given to deflateInit2, so a reused stream still
    // writes the gzip wrapper. If it fails, the code below replaces the stream.
    if (stream_ && deflateReset(&stream_->zs) == Z_OK) return {};
    stream_.reset(new CompressorCache::GzipStream());  // NOLINT(cppcoreguidelines-owning-memory): its own deleter
    // 15 window bits plus 16 asks for the gzip wrapper instead of the zlib one.
    const int rc = deflateInit2(&stream_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return utils::Error(fmt::format("gzip: cannot start a stream ({})", rc));
    stream_->ready = true;
    return {};
  }

  utils::Status Write(std::string_view data) override { return run(data, Z_NO_FLUSH); }
  utils::Status Finish() override {
    auto st = run({}, Z_FINISH);
    finished_ = st.ok();
    return st;
  }

 private:
  utils::Status run(std::string_view data, int flush) {
    z_stream& zs = stream_->zs;
    zs.next_in = reinterpret_cast<const Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    while (true) {
      const size_t used = out_.size();
      out_.resize(used + kChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      zs.avail_out = kChunk;
      const int rc = deflate(&zs, flush);
      // Trims to what deflate wrote: with 100 bytes before and 16000 of 16384 left over, the size
      // becomes 484.
      out_.resize(used + kChunk - zs.avail_out);
      if (rc == Z_STREAM_END) return {};
      // Z_BUF_ERROR only says that no progress was possible, for instance when the previous call
      // filled the chunk exactly and nothing was pending.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return utils::Error(fmt::format("gzip: compression failed ({})", rc));
      // Done with this input once deflate stops filling the whole output chunk.
      if (flush == Z_NO_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) return {};
    }
  }

  std::string& out_;
  CompressorCache* cache_;
  CompressorCache::GzipStreamPtr stream_;
  bool finished_ = false;
};

class Zstd : public Compressor {
 public:
  Zstd(std::string& out, const ZstdLibrary& lib) : out_(out), lib_(lib), cctx_(nullptr, Free{lib.freeCCtx}) {}

  utils::Status Init() {
    cctx_.reset(lib_.createCCtx());
    if (!cctx_) return utils::Error("zstd: cannot create a compression context");
    const size_t rc = lib_.setParameter(cctx_.get(), ZSTD_c_compressionLevel, 1);
    if (lib_.isError(rc)) return utils::Error(fmt::format("zstd: {}", lib_.getErrorName(rc)));
    return {};
  }

  utils::Status Write(std::string_view data) override { return run(data, ZSTD_e_continue); }
  utils::Status Finish() override { return run({}, ZSTD_e_end); }

 private:
  // The free function comes from the loaded library, so the deleter carries its pointer.
  struct Free {
    decltype(&::ZSTD_freeCCtx) free;
    void operator()(ZSTD_CCtx* c) const { free(c); }
  };

  utils::Status run(std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (true) {
      const size_t used = out_.size();
      out_.resize(used + kChunk);
      ZSTD_outBuffer ob{out_.data() + used, kChunk, 0};
      const size_t remaining = lib_.compressStream2(cctx_.get(), &ob, &in, mode);
      out_.resize(used + ob.pos);
      if (lib_.isError(remaining)) return utils::Error(fmt::format("zstd: {}", lib_.getErrorName(remaining)));
      // Ending a frame needs remaining to reach 0, meaning all is flushed. While continuing,
      // consumed input is enough; the context may hold bytes back until Finish.
      if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) return {};
    }
  }

  std::string& out_;
  const ZstdLibrary& lib_;
  std::unique_ptr<ZSTD_CCtx, Free> cctx_;
};

}  // namespace

utils::Result<std::unique_ptr<Compressor>> NewCompressor(Encoding encoding, std::string& out, CompressorCache* cache) {
  switch (encoding) {
    case Encoding::Gzip: {
      auto c = std::make_unique<Gzip>(out, cache);
      if (auto st = c->Init(); !st) return st.error();
      return std::unique_ptr<Compressor>(std::move(c));
    }
    case Encoding::Zstd: {
      auto lib = (cache != nullptr ? cache->Zstd() : ProcessZstd()).Load();
      if (!lib) return lib.error();
      auto c = std::make_unique<Zstd>(out, **lib);
      if (auto st = c->Init(); !st) return st.error();
      return std::unique_ptr<Compressor>(std::move(c));
    }
    // Leaves the switch for the plain copy below, which takes no part in the cache.
    case Encoding::Identity: break;
  }
  return std::unique_ptr<Compressor>(std::make_unique<Identity>(out));
}

}  // namespace expose

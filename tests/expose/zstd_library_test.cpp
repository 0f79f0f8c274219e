// libzstd as the program opens it: the calls resolved from the real library
// compress a stream the library itself decompresses; a library that is
// missing or is not libzstd is an error naming it, logged once.
#include "expose/zstd_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "expose/compress.h"
#include "logger/capture.h"

namespace expose {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// A scratch folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarvik-zstd-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string unzstd(const std::string& in, size_t bound) {
  std::string out(bound, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(ZstdLoader, ResolvedCallsCompressWhatTheLibraryDecompresses) {
  ZstdLoader loader;
  const auto lib = loader.Load();
  ASSERT_TRUE(lib.ok()) << lib.error().Text();
  const auto again = loader.Load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *lib) << "loaded once";

  // Several output chunks, written in uneven pieces.
  std::string input;
  for (int i = 0; input.size() < (1 << 20); ++i) input += "sample_" + std::to_string(i * 7919 % 100003) + " 1\n";
  CompressorCache cache(loader);
  std::string out;
  auto c = NewCompressor(Encoding::Zstd, out, &cache);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 40009 + 1) {
    ASSERT_TRUE((*c)->Write(std::string_view(input).substr(at, step)).ok());
  }
  ASSERT_TRUE((*c)->Finish().ok());
  EXPECT_LT(out.size(), input.size() / 2);
  EXPECT_TRUE(unzstd(out, input.size() + 1) == input);
}

TEST(ZstdLoader, AnUnusableLibraryIsAnErrorNamingItLoggedOnce) {
  const TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string empty = (dir.Path() / "libzstd.so.1").string();
  std::ofstream(empty).flush();
  const std::string absent = (dir.Path() / "absent.so.1").string();
  struct Case {
    std::string library;
    std::string error;  // how the error starts
    std::string why;    // and what it says after
  };
  const Case cases[] = {
      {absent, "cannot load " + absent + ": ", "cannot open shared object file"},
      {empty, "cannot load " + empty + ": ", "file too short"},
      // A library, but not libzstd.
      {"libz.so.1", "cannot load libz.so.1: ZSTD_createCCtx not found", ""},
  };
  for (const auto& c : cases) {
    logger::ScopedCapture cap;
    ZstdLoader loader(c.library);
    CompressorCache cache(loader);
    for (int i = 0; i < 3; ++i) {
      const auto lib = loader.Load();
      ASSERT_FALSE(lib.ok()) << c.library;
      EXPECT_THAT(lib.error().Text(), StartsWith(c.error));
      EXPECT_THAT(lib.error().Text(), HasSubstr(c.why));
      std::string out;
      const auto compressor = NewCompressor(Encoding::Zstd, out, &cache);
      ASSERT_FALSE(compressor.ok()) << c.library;
      EXPECT_EQ(compressor.error().Text(), lib.error().Text());
    }
    EXPECT_THAT(cap.Messages(), ElementsAre(HasSubstr(c.error))) << c.library;
  }
}

}  // namespace
}  // namespace expose

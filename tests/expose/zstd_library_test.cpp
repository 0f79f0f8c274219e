// libzstd as the program opens it: the calls resolved from the real library
// compress a stream the library itself decompresses; a library that is
// missing or is not libzstd is an error naming it, logged once.
#include "expose/zstd_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "decompress.h"
#include "expose/compress.h"
#include "logger/capture.h"
#include "scratch_dir.h"
#include "unusable_library.h"

namespace expose {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  EXPECT_TRUE(tarvik_test::Unzstd(out) == input);
}

TEST(ZstdLoader, AnUnusableLibraryIsAnErrorNamingItLoggedOnce) {
  const tarvik_test::ScratchDir dir("tarvik-zstd");
  ASSERT_FALSE(dir.Path().empty());
  const auto cases = tarvik_test::UnusableLibraries(dir.Path(), "libzstd.so.1", "ZSTD_createCCtx");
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

// libzstd seen from outside: the binary does not link it, a default instance
// maps it only once a client has asked for zstd, the answer decompresses to
// the exposition, and an instance that cannot load it answers in the
// client's next choice and says so once in its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decompress.h"
#include "fixtures/resolver.h"
#include "harness.h"
#include "missing_program.h"

namespace e2e {
namespace {

using tarvik_test::Gunzip;
using tarvik_test::Unzstd;
using ::testing::HasSubstr;
using ::testing::Not;

// The log lines that say zstd cannot be used.
int zstdWarnings(const Sandbox& box) {
  int n = 0;
  for (const auto& m : LogMessages(box.Log())) n += m.find("Cannot compress with zstd") != std::string::npos ? 1 : 0;
  return n;
}

TEST(ZstdLibrary, BinaryNeitherLinksNorCallsIt) {
  if (!tarvik_test::HaveProgram("readelf") || !tarvik_test::HaveProgram("nm")) {
    TARVIK_SKIP_MISSING("readelf or nm is missing (package binutils)");
  }
  const std::string needed = Shell(std::string("readelf -d ") + TARVIK_BINARY).first;
  ASSERT_THAT(needed, HasSubstr("(NEEDED)"));
  EXPECT_THAT(needed, Not(HasSubstr("libzstd")));
  const std::string undefined = Shell(std::string("nm -D --undefined-only ") + TARVIK_BINARY).first;
  ASSERT_THAT(undefined, HasSubstr("dlopen"));
  EXPECT_THAT(undefined, Not(HasSubstr("ZSTD_")));
}

TEST(ZstdLibrary, MappedOnlyOnceAClientAsksForZstd) {
  Sandbox box;
  box.WriteTool(fixtures::kToolOutput);
  box.WriteConfig();
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  EXPECT_FALSE(MapsFile(p.Pid(), "libzstd.so.1")) << "at idle";

  // What Prometheus asks for leaves it unmapped too.
  const auto gzip = Get(box.Port(), "/metrics", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gzip.Header("content-encoding"), "gzip");
  EXPECT_EQ(Gunzip(gzip.body), fixtures::kExposition);
  EXPECT_FALSE(MapsFile(p.Pid(), "libzstd.so.1")) << "after a scrape in gzip";

  for (int i = 0; i < 2; ++i) {
    const auto zstd = Get(box.Port(), "/metrics", {"Accept-Encoding: zstd"});
    EXPECT_EQ(zstd.status, 200) << i;
    EXPECT_EQ(zstd.Header("content-encoding"), "zstd") << i;
    EXPECT_EQ(Unzstd(zstd.body), fixtures::kExposition) << i;
  }
  EXPECT_TRUE(MapsFile(p.Pid(), "libzstd.so.1")) << "after a scrape in zstd";
  EXPECT_EQ(zstdWarnings(box), 0);
}

TEST(ZstdLibrary, WithoutItAnswersInTheNextChoiceAndLogsOnce) {
  Sandbox box;
  box.WriteTool(fixtures::kToolOutput);
  box.WriteConfig();
  // An unusable libzstd.so.1 first on the loader's path.
  const fs::path lib = box.Dir() / "lib";
  fs::create_directories(lib);
  WriteFile(lib / "libzstd.so.1", "");
  Process p(box, {"--config=" + box.ConfigPath().string()}, {"LD_LIBRARY_PATH=" + lib.string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();

  struct Case {
    std::string acceptEncoding;
    std::string contentEncoding;  // empty: none
  };
  const Case cases[] = {
      {"zstd;q=1.0, gzip;q=0.9", "gzip"},
      {"zstd", ""},
      {"zstd;q=1.0, gzip;q=0.9", "gzip"},
  };
  for (const auto& c : cases) {
    const auto r = Get(box.Port(), "/metrics", {"Accept-Encoding: " + c.acceptEncoding});
    EXPECT_EQ(r.status, 200) << c.acceptEncoding;
    EXPECT_EQ(r.Header("content-encoding"), c.contentEncoding) << c.acceptEncoding;
    EXPECT_EQ(c.contentEncoding.empty() ? r.body : Gunzip(r.body), fixtures::kExposition) << c.acceptEncoding;
  }
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(zstdWarnings(box), 1) << box.Log();
  EXPECT_THAT(box.Log(), HasSubstr("cannot load libzstd.so.1: "));
}

}  // namespace
}  // namespace e2e

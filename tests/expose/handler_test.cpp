/*
 * Drives Serve over a registry and checks the status, headers and body it answers with. On the
 * normal path the registry is gathered, encoded in the negotiated format and passed through a
 * compressor; the tests undo the compression and compare with the plain text. Other tests drive a
 * Compressor directly, calling Write repeatedly and then Finish, and look into the CompressorCache
 * that carries a gzip stream from one answer to the next. A failing compressor and a loader for an
 * absent library show that the answer still arrives, plain or in another coding. Only errors from
 * gathering expect status 500.
 */
#include "expose/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "decompress.h"
#include "expose/compress.h"
#include "expose/zstd_library.h"
#include "logger/capture.h"
#include "support.h"

namespace expose {
namespace {

using tarvik_test::Gunzip;
using tarvik_test::Unzstd;
using testing::FuncCollector;
using testing::Gauge;

// Gives the value of the first header with exactly this name. The marker for a missing header lets
// a test expect absence with the same EXPECT_EQ, and keeps it apart from a header that is present
// but empty.
std::string header(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// One registry shared by the tests. The static initialiser registers the families on the first
// call only, while the expectation runs on each call, so a failed registration shows up in each
// test that uses the registry.
Registry& resolverRegistry() {
  static Registry reg;
  static const bool once = reg.Register(testing::ResolverFamilies()).ok();
  EXPECT_TRUE(once);
  return reg;
}

TEST(Serve, PlainScrapeWithoutHeaders) {
  const auto r = Serve(resolverRegistry(), "", {});
  EXPECT_EQ(r.status, 200);
  // The whole list is compared, so an extra header fails the test as surely as a missing one.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}}));
  EXPECT_EQ(r.body, testing::kResolverText);
}

TEST(Serve, CompressedBodiesDecodeToTheSameBytes) {
  struct Case {
    std::string acceptEncoding;
    std::string contentEncoding;
    // A std::function holds both the decoders and the lambdas that return the body unchanged, so
    // the loop need not treat uncompressed cases apart.
    std::function<std::string(const std::string&)> decode;
  };
  // Equal weights do not fall to the coding written first: "zstd, gzip" gives gzip, and zstd wins
  // only when its weight is higher, as with 1.0 against 0.9. A bare "*" selects no compression,
  // and neither does gzip with weight 0.
  const Case cases[] = {
      {"gzip", "gzip", Gunzip},
      {"zstd", "zstd", Unzstd},
      {"zstd, gzip", "gzip", Gunzip},
      {"zstd;q=1.0, gzip;q=0.9", "zstd", Unzstd},
      {"*", "<absent>", [](const std::string& s) { return s; }},
      {"gzip;q=0", "<absent>", [](const std::string& s) { return s; }},
  };
  for (const auto& c : cases) {
    const auto r = Serve(resolverRegistry(), "", {c.acceptEncoding});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Encoding"), c.contentEncoding) << c.acceptEncoding;
    EXPECT_EQ(header(r, "Vary"), "<absent>");
    EXPECT_EQ(c.decode(r.body), testing::kResolverText) << c.acceptEncoding;
  }
}

TEST(Serve, FormatAndCompressionTogether) {
  const std::string accept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text";
  const auto plain = Serve(resolverRegistry(), accept, {});
  const auto zipped = Serve(resolverRegistry(), accept, {"gzip"});
  EXPECT_EQ(header(zipped, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
            "escaping=underscores");
  EXPECT_EQ(Gunzip(zipped.body), plain.body);
  // The comparison above would also pass if both bodies were in the same wrong format, so the line
  // count checks the plain one on its own.
  EXPECT_EQ(std::count(plain.body.begin(), plain.body.end(), '\n'), 4);
}

TEST(Compressor, LargeStreamsInManyPiecesRoundTrip) {
  // More than one output chunk of each compressor, written in uneven pieces.
  std::string input;
  // Lines average about 15 bytes, so 3 MiB takes roughly 211,000 of them and i * 7919 peaks near
  // 1.67e9, still inside a 32-bit int. A much larger input would overflow that product. The
  // multiplication scatters the numbers so that neighbouring lines differ.
  for (int i = 0; input.size() < (3 << 20); ++i) input += "sample_" + std::to_string(i * 7919 % 100003) + " 1\n";
  for (const auto enc : {Encoding::Gzip, Encoding::Zstd, Encoding::Identity}) {
    std::string out;
    auto c = NewCompressor(enc, out);
    ASSERT_TRUE(c.ok());
    // Piece sizes run 1, 4, 13, 40, 121 and so on, wrapping at 70001. The added 1 keeps the step
    // above zero, so the loop always advances, and substr cuts the last piece to what is left.
    for (size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 70001 + 1) {
      ASSERT_TRUE((*c)->Write(std::string_view(input).substr(at, step)).ok());
    }
    ASSERT_TRUE((*c)->Finish().ok());
    const std::string back = enc == Encoding::Gzip ? Gunzip(out) : enc == Encoding::Zstd ? Unzstd(out) : out;
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MiB each, as
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(back == input) << static_cast<int>(enc);
  }
}

// A kept gzip stream must start each answer afresh: the bytes are the ones a
// new stream gives, whether the stream before it finished or was abandoned
// half-way (only a finished one is kept).
TEST(Compressor, KeptGzipStreamGivesTheBytesOfAFreshOne) {
  // Served without a cache, so this is the reference for a stream that was never used before.
  const std::string fresh = Serve(resolverRegistry(), "", {"gzip"}).body;
  ASSERT_EQ(Gunzip(fresh), testing::kResolverText);
  CompressorCache cache;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Serve(resolverRegistry(), "", {"gzip"}, &cache).body, fresh) << i;
    // Taking the stream also removes it, so the next Serve has to start a new one and must still
    // give the same bytes.
    EXPECT_NE(cache.TakeGzip(), nullptr) << "a finished stream is kept, " << i;
    EXPECT_EQ(Serve(resolverRegistry(), "", {"gzip"}, &cache).body, fresh) << i;
    std::string out;
    // Picks up the stream kept by the Serve just above. The null check after the reset therefore
    // shows two things: the stream left the cache here, and destroying an unfinished compressor
    // did not put it back.
    auto abandoned = NewCompressor(Encoding::Gzip, out, &cache);
    ASSERT_TRUE(abandoned.ok());
    ASSERT_TRUE((*abandoned)->Write("half a body").ok());
    // The arrow reaches the unique_ptr inside the Result, so this destroys the compressor without
    // calling Finish.
    abandoned->reset();
    EXPECT_EQ(cache.TakeGzip(), nullptr) << "an abandoned stream is dropped, " << i;
  }
  // Two answers at once: one uses the kept stream, the other a new one.
  std::string a, b;
  auto first = NewCompressor(Encoding::Gzip, a, &cache);
  auto second = NewCompressor(Encoding::Gzip, b, &cache);
  ASSERT_TRUE(first.ok() && second.ok());
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE((**c)->Write(testing::kResolverText).ok());
    ASSERT_TRUE((**c)->Finish().ok());
  }
  EXPECT_EQ(a, fresh);
  EXPECT_EQ(b, fresh);
}

// Where a compressor given to Serve fails; the real ones can fail at each.
enum class FailAt { SetUp, SecondWrite, Finish };

// Puts bytes in the body before failing, as a real compressor part-way
// through would: the fallback must not send them.
class FailingCompressor : public Compressor {
 public:
  // Holds a reference to the caller's string, which must outlive the compressor.
  FailingCompressor(std::string& out, FailAt at) : out_(out), at_(at) {}
  utils::Status Write(std::string_view data) override {
    // The bytes go in before the failure check, so even the failing write leaves its data behind.
    // The prefix makes any leftover visible when the body is compared with the plain text.
    out_ += "compressed:";
    out_ += data;
    // The short circuit counts writes only in SecondWrite mode. The first write succeeds and the
    // second fails, so the case needs Serve to write its body in at least two pieces.
    if (at_ == FailAt::SecondWrite && ++writes_ == 2) return utils::Error("compression failed");
    return {};
  }
  utils::Status Finish() override {
    if (at_ == FailAt::Finish) return utils::Error("compression failed");
    return {};
  }

 private:
  std::string& out_;
  FailAt at_;
  int writes_ = 0;
};

// Compression fails at `at`; identity, which only copies, works as usual.
CompressorFactory compressionFailingAt(FailAt at) {
  // The lambda captures `at` by value because it is called after this function has returned.
  return
      [at](Encoding encoding, std::string& out, CompressorCache* cache) -> utils::Result<std::unique_ptr<Compressor>> {
        // Identity has to keep working, since it is what the fallback ends on; if it failed too,
        // there would be no body to compare.
        if (encoding == Encoding::Identity) return NewCompressor(encoding, out, cache);
        if (at == FailAt::SetUp) return utils::Error("cannot start a stream");
        return std::unique_ptr<Compressor>(std::make_unique<FailingCompressor>(out, at));
      };
}

TEST(Serve, FailedCompressionSendsThePlainBodyWithoutContentEncoding) {
  struct Case {
    const char* name;
    FailAt at;
  };
  const Case cases[] = {{"set-up", FailAt::SetUp}, {"mid-stream", FailAt::SecondWrite}, {"finish", FailAt::Finish}};
  const std::vector<std::pair<std::string, std::string>> plainHeaders = {
      {"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}};
  for (const auto& c : cases) {
    // One coding asked for; or two, where the client's next choice fails as
    // well and the answer goes out plain all the same.
    for (const std::string_view acceptEncoding : {"gzip", "zstd", "zstd, gzip", "gzip;q=0.5, zstd"}) {
      // A new cache for each combination, so that no stream carries over from one case to another.
      CompressorCache cache;
      const auto r = Serve(resolverRegistry(), "", {acceptEncoding}, &cache, compressionFailingAt(c.at));
      EXPECT_EQ(r.status, 200) << c.name << ", " << acceptEncoding;
      EXPECT_EQ(r.headers, plainHeaders) << c.name << ", " << acceptEncoding;
      EXPECT_EQ(r.body, testing::kResolverText) << c.name << ", " << acceptEncoding;
    }
  }
}

// Without its library, zstd is left out: the client gets the next coding it
// accepts, or none, and the log one line for all of them.
TEST(Serve, ZstdWithoutItsLibraryAnswersTheClientsNextChoice) {
  logger::ScopedCapture cap;
  // The one loader serves all five requests below through the cache, which is what lets the log
  // expectation cover them together.
  ZstdLoader absent("libzstd-absent.so.1");
  CompressorCache cache(absent);
  const auto plain = [](const std::string& s) { return s; };
  struct Case {
    std::string acceptEncoding;
    std::string contentEncoding;
    std::function<std::string(const std::string&)> decode;
  };
  const Case cases[] = {
      {"zstd", "<absent>", plain},                              // nothing else named
      {"zstd;q=1.0, gzip;q=0.9", "gzip", Gunzip},               // the next choice
      {"gzip;q=0.1, zstd", "gzip", Gunzip},                     // however little it weighs
      {"zstd, identity;q=0.5, gzip;q=0.4", "<absent>", plain},  // identity before gzip
      {"zstd, gzip;q=0", "<absent>", plain},                    // gzip refused
  };
  for (const auto& c : cases) {
    const auto r = Serve(resolverRegistry(), "", {c.acceptEncoding}, &cache);
    EXPECT_EQ(r.status, 200) << c.acceptEncoding;
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    EXPECT_EQ(header(r, "Content-Encoding"), c.contentEncoding) << c.acceptEncoding;
    EXPECT_EQ(c.decode(r.body), testing::kResolverText) << c.acceptEncoding;
  }
  // ElementsAre with one matcher demands exactly one message, although each of the five requests
  // names zstd.
  EXPECT_THAT(cap.Messages(), ::testing::ElementsAre(::testing::HasSubstr("cannot load libzstd-absent.so.1: ")));
}

TEST(Serve, EmptyRegistryGivesAnEmptyBodyOrJustTheFraming) {
  Registry reg;
  EXPECT_EQ(Serve(reg, "", {}).body, "");
  // With no families the compressor gets nothing to compress, yet the answer is still labelled
  // gzip. The body must therefore be a complete gzip stream that decodes to nothing, as a body of
  // zero bytes would not decode.
  const auto r = Serve(reg, "", {"gzip"});
  EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(r.body), "");
}

TEST(Serve, GatherErrorsAnswer500WithEveryError) {
  auto d = NewDesc("cache_info", "cache info", {"type"});
  auto twice = [&](int times) {
    // The loop bound is inclusive, so `times` counts the repeats: 2 sends three equal samples, the
    // first is accepted and the other two give one error each. The inner lambda copies `d` and
    // `times` because it runs later, during the gather.
    return std::make_shared<FuncCollector>(std::vector<DescPtr>{}, [=](Sink& s) {
      for (int i = 0; i <= times; ++i) s.Send(Gauge(d, 1201, {"hits"}));
    });
  };
  const std::string dup =
      "collected metric \"cache_info\" { label:<name:\"type\" value:\"hits\" > gauge:<value:1201 > } was collected "
      "before with the same name and label values";
  struct Case {
    int duplicates;
    std::string body;
  };
  // A single error stands alone after the heading; two or more get a count line and a bullet each.
  const Case cases[] = {
      {1, "An error has occurred while serving metrics:\n\n" + dup + "\n"},
      {2, "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n* " + dup + "\n* " + dup + "\n"},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_TRUE(reg.Register(twice(c.duplicates)).ok());
    // The client asks for a protobuf format and gzip, but the error answer takes neither: it is
    // plain text with no Content-Encoding.
    const auto r = Serve(reg,
                         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                         "encoding=delimited",
                         {"gzip"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace expose

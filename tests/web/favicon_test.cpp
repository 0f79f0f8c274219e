/*
 * Checks the icon built by web::NewFavicon(), first as raw bytes and then as an HTTP answer. The
 * two byte tests assert the body size before indexing, so a wrong size stops them before a read
 * past the end. The last test compares the response with the same object's body().
 */
#include "web/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Builds the number from the last byte down, shifting left each time: A8 10 00 00 gives 0x10A8,
// which is 4264. The cast stops bytes above 0x7F from being sign-extended. At most 4 bytes fit,
// and at + bytes must stay within b.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(FaviconTest, IcoLayout) {
  const std::string ico = web::NewFavicon().body();
  ASSERT_EQ(ico.size(), 4286u);
  struct Field {
    const char* name;
    std::size_t at;
    int bytes;
    std::uint32_t want;
  };
  // The sizes depend on each other: 40 header, 4096 pixel and 128 mask bytes make 4264, and 22
  // more give 4286. The bitmap height is twice 32 because it covers both picture and mask.
  const Field fields[] = {
      // File header.
      {"reserved", 0, 2, 0},
      {"type", 2, 2, 1},
      {"count", 4, 2, 1},
      // Directory entry.
      {"width", 6, 1, 32},
      {"height", 7, 1, 32},
      {"colours", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"planes", 10, 2, 1},
      {"bit count", 12, 2, 32},
      {"image size", 14, 4, 4264},
      {"image offset", 18, 4, 22},
      // Bitmap information header.
      {"header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},
      {"bitmap height", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},
      {"bitmap bit count", 36, 2, 32},
      {"compression", 38, 4, 0},
      {"bitmap image size", 42, 4, 4096},
  };
  for (const auto& f : fields) EXPECT_EQ(le(ico, f.at, f.bytes), f.want) << f.name;
}

TEST(FaviconTest, MaskMatchesAlphaAndThePictureIsNotBlank) {
  const std::string ico = web::NewFavicon().body();
  ASSERT_EQ(ico.size(), 4286u);
  constexpr std::size_t kPixels = 22 + 40;
  constexpr std::size_t kMask = kPixels + 4096;
  int opaque = 0;
  int clear = 0;
  int white = 0;
  for (int row = 0; row < 32; ++row) {  // stored bottom row first, like the mask
    for (int col = 0; col < 32; ++col) {
      const std::size_t px = kPixels + (row * 32 + col) * 4;
      const auto b = static_cast<unsigned char>(ico[px]);
      const auto g = static_cast<unsigned char>(ico[px + 1]);
      const auto r = static_cast<unsigned char>(ico[px + 2]);
      const auto a = static_cast<unsigned char>(ico[px + 3]);
      // Each mask row takes 4 bytes with the leftmost pixel in the top bit, so column 10 is byte 1
      // shifted right by 5.
      const bool maskBit = (static_cast<unsigned char>(ico[kMask + row * 4 + col / 8]) >> (7 - col % 8)) & 1;
      EXPECT_EQ(maskBit, a == 0) << "row " << row << " col " << col;
      // Partly transparent pixels count as neither opaque nor clear, so the two sums may fall
      // short of 1024.
      opaque += a == 255;
      clear += a == 0;
      white += a == 255 && r == 255 && g == 255 && b == 255;
    }
  }
  // A round picture: corners clear, centre drawn, some white on colour.
  EXPECT_EQ(static_cast<unsigned char>(ico[kPixels + 3]), 0);
  EXPECT_EQ(static_cast<unsigned char>(ico[kPixels + (16 * 32 + 16) * 4 + 3]), 255);
  EXPECT_GT(opaque, 500);
  EXPECT_GT(clear, 100);
  EXPECT_GT(white, 20);
  EXPECT_LT(white, opaque / 2);
}

TEST(FaviconTest, ServesTheIconForAnyMethod) {
  using boost::beast::http::verb;
  const auto icon = web::NewFavicon();
  for (verb method : {verb::get, verb::head, verb::post, verb::put}) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(method)));
    http::Request req{method, "/favicon.ico", 11};
    int calls = 0;
    http::Response got;
    icon.ServeHTTP(req, [&](http::Response&& res) {
      ++calls;
      got = std::move(res);
    });
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(got.result(), http::Status::ok);
    EXPECT_EQ(got[http::Field::content_type], "image/x-icon");
    EXPECT_EQ(got.body(), icon.body());
  }
}

}  // namespace

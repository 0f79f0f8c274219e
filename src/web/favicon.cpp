#include "web/favicon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace web {

namespace {

constexpr int kSide = 32;
constexpr std::uint32_t kPixelBytes = kSide * kSide * 4;   // 4,096
constexpr std::uint32_t kMaskBytes = kSide * (kSide / 8);  // 128
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kImageBytes = kInfoHeaderBytes + kPixelBytes + kMaskBytes;  // 4,264
constexpr std::uint32_t kImageOffset = 6 + 16;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Rgba {
  double r, g, b, a;  // 0..1, colour not premultiplied
};

// Coverage of the shapes at one sample point (x, y in pixels, y downwards).
struct Sample {
  bool disc;
  bool white;
};

Sample sampleAt(double x, double y) {
  constexpr double c = kSide / 2.0;
  const double dx = x - c;
  const double dy = c - y;  // upwards
  const double r = std::hypot(dx, dy);
  Sample s{r <= 15.5, false};
  if (!s.disc) return s;
  const double deg = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
  // The dial: a ring open at the bottom (the quarter centred straight down).
  const bool ring = r >= 10.0 && r <= 12.5 && !(deg > -135.0 && deg < -45.0);
  // The needle: from the hub towards the upper right, 1.3 px either side.
  constexpr double kNeedleDeg = 50.0;
  const double ux = std::cos(kNeedleDeg * std::numbers::pi / 180.0);
  const double uy = std::sin(kNeedleDeg * std::numbers::pi / 180.0);
  const double along = dx * ux + dy * uy;
  const double across = std::abs(-dx * uy + dy * ux);
  const bool needle = along >= 0.0 && along <= 9.0 && across <= 1.3 * (1.0 - along / 12.0);
  const bool hub = r <= 2.6;
  s.white = ring || needle || hub;
  return s;
}

// Four by four samples per pixel give the edges their soft alpha.
Rgba pixelAt(int px, int py) {
  constexpr int kSub = 4;
  int disc = 0;
  int white = 0;
  for (int sy = 0; sy < kSub; ++sy) {
    for (int sx = 0; sx < kSub; ++sx) {
      const Sample s = sampleAt(px + (sx + 0.5) / kSub, py + (sy + 0.5) / kSub);
      disc += s.disc;
      white += s.disc && s.white;
    }
  }
  if (disc == 0) return {0, 0, 0, 0};
  // 45-degree gradient from the lower left (#6e7dff) to the upper right (#00b5e2).
  const double t = (px + (kSide - 1 - py)) / (2.0 * (kSide - 1));
  const Rgba from{0x6e / 255.0, 0x7d / 255.0, 0xff / 255.0, 1};
  const Rgba to{0x00 / 255.0, 0xb5 / 255.0, 0xe2 / 255.0, 1};
  const double w = static_cast<double>(white) / disc;
  auto mix = [&](double a, double b) { return (a + (b - a) * t) * (1 - w) + w; };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), static_cast<double>(disc) / (kSub * kSub)};
}

std::uint8_t byteOf(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

std::string buildIcon() {
  std::string out;
  out.reserve(kImageOffset + kImageBytes);
  // File header: reserved, type 1 (icon), one image.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  // Directory entry.
  out += static_cast<char>(kSide);
  out += static_cast<char>(kSide);
  out += '\0';  // colour count: not a palette image
  out += '\0';  // reserved
  put16(out, 1);
  put16(out, 32);
  put32(out, kImageBytes);
  put32(out, kImageOffset);
  // Bitmap information header; the height counts the colour rows and the mask rows.
  put32(out, kInfoHeaderBytes);
  put32(out, kSide);
  put32(out, 2 * kSide);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // no compression
  put32(out, kPixelBytes);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);

  std::array<std::array<bool, kSide>, kSide> clear{};
  for (int row = kSide - 1; row >= 0; --row) {  // bottom row first
    for (int col = 0; col < kSide; ++col) {
      const Rgba p = pixelAt(col, row);
      const std::uint8_t alpha = byteOf(p.a);
      clear[row][col] = alpha == 0;
      out += static_cast<char>(byteOf(p.b));
      out += static_cast<char>(byteOf(p.g));
      out += static_cast<char>(byteOf(p.r));
      out += static_cast<char>(alpha);
    }
  }
  // One-bit mask, set where the pixel is fully transparent; rows of four bytes.
  for (int row = kSide - 1; row >= 0; --row) {
    for (int byte = 0; byte < kSide / 8; ++byte) {
      std::uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (clear[row][byte * 8 + bit]) bits |= static_cast<std::uint8_t>(0x80 >> bit);
      }
      out += static_cast<char>(bits);
    }
  }
  return out;
}

}  // namespace

void Favicon::ServeHTTP(const http::Request& req, http::Reply reply) const {
  http::Response res{http::Status::ok, req.version()};
  res.set(http::Field::content_type, "image/x-icon");
  res.body() = body_;
  res.prepare_payload();
  reply(std::move(res));
}

Favicon NewFavicon() { return Favicon(buildIcon()); }

}  // namespace web

// The black/white rule applied to rows of decoded pixels, straight into packed bits.
#include "pictures/threshold.h"

#include <array>

namespace pictures {
namespace {

// With palette entries black (0,0,0,65535) and white (65535,65535,65535,65535), the alpha terms
// of both distances are equal, so a pixel is white exactly when
//   sum over r, g, b of floor(c^2 / 4) - floor((65535 - c)^2 / 4) > 0.
// score(c) is one term of that sum; |score| < 2^30, so three of them fit in 64 bits easily.
inline int64_t score(uint32_t c16) {
  const uint32_t w = 0xFFFF - c16;
  return static_cast<int64_t>((c16 * c16) >> 2) - static_cast<int64_t>((w * w) >> 2);
}

inline uint32_t premultiply(uint32_t c16, uint32_t a16) { return c16 * a16 / 0xFFFF; }

// Score of an 8-bit straight-alpha channel value c under 8-bit alpha a: table[a][c].
struct ScoreTable {
  std::array<std::array<int32_t, 256>, 256> byAlpha;
  ScoreTable() {
    for (uint32_t a = 0; a < 256; ++a) {
      for (uint32_t c = 0; c < 256; ++c) {
        byAlpha[a][c] = static_cast<int32_t>(score(premultiply(c * 257, a * 257)));
      }
    }
  }
};

const ScoreTable& scores() {
  static const ScoreTable table;
  return table;
}

inline uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

inline bool blackScore(int64_t sum) { return sum <= 0; }

// For opaque pixels the rule is a plain sum. With w = 65535 - c, exactly one of c and w is odd,
// so score(c) = (c^2 - w^2 + s) / 4 = (65535 * (2c - 65535) + s) / 4 with s = +1 or -1. Over three
// channels the sum is 65535 * (2S - 196605) plus at most 3 in size (S = R + G + B), never 0 as
// 2S - 196605 is odd: black exactly when S <= 98302, i.e. for 8-bit samples (c = 257 v) when
// r + g + b <= 382 (grey: v <= 127).
constexpr uint32_t kBlackSum8 = 382;

// Packs the decisions of `width` pixels; black(i) says whether pixel i is black.
template <typename BlackOf>
inline void pack(int width, uint8_t* packed, BlackOf black) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    uint32_t byte = 0;
    for (int k = 0; k < 8; ++k) byte = (byte << 1) | (black(x + k) ? 1u : 0u);
    *packed++ = static_cast<uint8_t>(byte);
  }
  if (x < width) {
    uint32_t byte = 0;
    int k = 0;
    for (; x < width; ++x, ++k) byte = (byte << 1) | (black(x) ? 1u : 0u);
    *packed = static_cast<uint8_t>(byte << (8 - k));
  }
}

}  // namespace

std::size_t BytesPerPixel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray8:
      return 1;
    case PixelLayout::GrayAlpha8:
      return 2;
    case PixelLayout::RGB8:
      return 3;
    case PixelLayout::RGBA8:
      return 4;
    case PixelLayout::PremultipliedRGBA8:
      return 4;
    case PixelLayout::Gray16:
      return 2;
    case PixelLayout::GrayAlpha16:
      return 4;
    case PixelLayout::RGB16:
      return 6;
    case PixelLayout::RGBA16:
      return 8;
    case PixelLayout::InkCMYK8:
      return 4;
  }
  return 1;
}

Color ColorOf(PixelLayout layout, const uint8_t* p) {
  auto c = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return Color{static_cast<uint16_t>(r), static_cast<uint16_t>(g), static_cast<uint16_t>(b),
                 static_cast<uint16_t>(a)};
  };
  switch (layout) {
    case PixelLayout::Gray8:
      return c(p[0] * 257u, p[0] * 257u, p[0] * 257u, 0xFFFF);
    case PixelLayout::GrayAlpha8: {
      const uint32_t a = p[1] * 257u, v = premultiply(p[0] * 257u, a);
      return c(v, v, v, a);
    }
    case PixelLayout::RGB8:
      return c(p[0] * 257u, p[1] * 257u, p[2] * 257u, 0xFFFF);
    case PixelLayout::RGBA8: {
      const uint32_t a = p[3] * 257u;
      return c(premultiply(p[0] * 257u, a), premultiply(p[1] * 257u, a),
               premultiply(p[2] * 257u, a), a);
    }
    case PixelLayout::PremultipliedRGBA8:
      return c(p[0] * 257u, p[1] * 257u, p[2] * 257u, p[3] * 257u);
    case PixelLayout::Gray16:
      return c(be16(p), be16(p), be16(p), 0xFFFF);
    case PixelLayout::GrayAlpha16: {
      const uint32_t a = be16(p + 2), v = premultiply(be16(p), a);
      return c(v, v, v, a);
    }
    case PixelLayout::RGB16:
      return c(be16(p), be16(p + 2), be16(p + 4), 0xFFFF);
    case PixelLayout::RGBA16: {
      const uint32_t a = be16(p + 6);
      return c(premultiply(be16(p), a), premultiply(be16(p + 2), a), premultiply(be16(p + 4), a),
               a);
    }
    case PixelLayout::InkCMYK8: {
      const uint32_t w = 0xFFFF - p[3] * 257u;
      return c((0xFFFF - p[0] * 257u) * w / 0xFFFF, (0xFFFF - p[1] * 257u) * w / 0xFFFF,
               (0xFFFF - p[2] * 257u) * w / 0xFFFF, 0xFFFF);
    }
  }
  return Color{};
}

void ThresholdRow(PixelLayout layout, const uint8_t* p, int width, uint8_t* packed) {
  if (width <= 0) return;
  const auto& table = scores().byAlpha;
  switch (layout) {
    case PixelLayout::Gray8:
      return pack(width, packed, [&](int x) { return 3u * p[x] <= kBlackSum8; });
    case PixelLayout::GrayAlpha8:
      return pack(width, packed, [&](int x) { return table[p[2 * x + 1]][p[2 * x]] <= 0; });
    case PixelLayout::RGB8:
      return pack(width, packed, [&](int x) {
        const uint8_t* q = p + 3 * x;
        return uint32_t{q[0]} + q[1] + q[2] <= kBlackSum8;
      });
    case PixelLayout::RGBA8:
      return pack(width, packed, [&](int x) {
        const uint8_t* q = p + 4 * x;
        const auto& row = table[q[3]];
        return blackScore(int64_t{row[q[0]]} + row[q[1]] + row[q[2]]);
      });
    case PixelLayout::PremultipliedRGBA8:
      return pack(width, packed, [&](int x) {
        const uint8_t* q = p + 4 * x;
        return uint32_t{q[0]} + q[1] + q[2] <= kBlackSum8;
      });
    default: {
      const std::size_t step = BytesPerPixel(layout);
      return pack(width, packed, [&](int x) {
        const Color c = ColorOf(layout, p + step * static_cast<std::size_t>(x));
        return blackScore(score(c.R) + score(c.G) + score(c.B));
      });
    }
  }
}

void ThresholdPalette(const uint8_t* rgba, std::size_t count, bool* black) {
  for (std::size_t i = 0; i < count; ++i) {
    const Color c = ColorOf(PixelLayout::RGBA8, rgba + 4 * i);
    black[i] = blackScore(score(c.R) + score(c.G) + score(c.B));
  }
}

}  // namespace pictures

// Dithering grey levels into black/white bitmaps.
#include "pictures/dither.h"

#include <algorithm>

namespace pictures {
namespace {

// The classic recursive 8 x 8 Bayer matrix: each of 0..63 once.
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

void ditherOrdered(const GreyImage& image, Bitmap& out) {
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    for (int x = 0; x < image.width; ++x) {
      // Thresholds 2, 6, ..., 254: level 0 is black everywhere, 255 nowhere, and level g is
      // black at about (256 - g) / 256 of the positions.
      const int threshold = kBayer[y & 7][x & 7] * 4 + 2;
      if (row[x] < threshold) out.SetBlack(x, y, true);
    }
  }
}

void ditherFloydSteinberg(const GreyImage& image, Bitmap& out) {
  // Errors in sixteenths of a level, for this row and the next, one spare entry on each side.
  const std::size_t span = static_cast<std::size_t>(image.width) + 2;
  std::vector<int32_t> current(span, 0), next(span, 0);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    std::fill(next.begin(), next.end(), 0);
    for (int x = 0; x < image.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(x) + 1;
      const int32_t wanted = row[x] * 16 + current[i];
      const bool black = wanted < 128 * 16;
      if (black) out.SetBlack(x, y, true);
      const int32_t error = wanted - (black ? 0 : 255 * 16);
      current[i + 1] += error * 7 / 16;
      next[i - 1] += error * 3 / 16;
      next[i] += error * 5 / 16;
      next[i + 1] += error / 16;
    }
    std::swap(current, next);
  }
}

}  // namespace

std::optional<Dither> ParseDither(std::string_view name) {
  if (name == "none") return Dither::None;
  if (name == "floyd-steinberg") return Dither::FloydSteinberg;
  if (name == "ordered") return Dither::Ordered;
  return std::nullopt;
}

uint8_t GreyOf(Color c) {
  // Premultiplied colour over white: c + (1 - a) * white, per channel; luma in 16.16 fixed point.
  const uint64_t white = 0xFFFFu - c.A;
  const uint64_t luma =
      (19595u * uint64_t{c.R} + 38470u * uint64_t{c.G} + 7471u * uint64_t{c.B}) >> 16;
  const uint64_t level = std::min<uint64_t>(luma + white, 0xFFFF);
  return static_cast<uint8_t>((level * 255 + 32767) / 65535);
}

void GreyRow(PixelLayout layout, const uint8_t* pixels, int width, uint8_t* grey) {
  const std::size_t step = BytesPerPixel(layout);
  for (int x = 0; x < width; ++x)
    grey[x] = GreyOf(ColorOf(layout, pixels + step * static_cast<std::size_t>(x)));
}

void GreyPalette(const uint8_t* rgba, std::size_t count, uint8_t* grey) {
  for (std::size_t i = 0; i < count; ++i)
    grey[i] = GreyOf(ColorOf(PixelLayout::RGBA8, rgba + 4 * i));
}

Bitmap DitherImage(const GreyImage& image, Dither method) {
  Bitmap out(image.width, image.height);
  switch (method) {
    case Dither::FloydSteinberg:
      ditherFloydSteinberg(image, out);
      break;
    case Dither::Ordered:
      ditherOrdered(image, out);
      break;
    case Dither::None:
      // Not a dithering: the black/white rule happens in the decoders. Mid-grey as the split.
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
          if (image.Row(y)[x] < 128) out.SetBlack(x, y, true);
      break;
  }
  return out;
}

}  // namespace pictures

// The black/white rule applied to rows of decoded pixels, straight into packed bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pictures/picture.h"

namespace pictures {

// How one decoded pixel is laid out in memory. 8-bit samples widen to 16 bits as v * 257; 16-bit
// samples are big-endian (as PNG stores them). "Straight" alpha is premultiplied as
// c16 = c16 * a16 / 65535 (integer division), which for 8-bit samples equals c * 257 * a / 255.
enum class PixelLayout {
  Gray8,               // v
  GrayAlpha8,          // v, a (straight)
  RGB8,                // r, g, b
  RGBA8,               // r, g, b, a (straight)
  PremultipliedRGBA8,  // r, g, b, a (already premultiplied: c16 = c * 257)
  Gray16,              // v (big-endian)
  GrayAlpha16,         // v, a (big-endian, straight)
  RGB16,               // r, g, b (big-endian)
  RGBA16,              // r, g, b, a (big-endian, straight)
  InkCMYK8,            // c, m, y, k as ink amounts (0 = no ink)
};

// Bytes per pixel of a layout.
std::size_t BytesPerPixel(PixelLayout layout);

// The 16-bit premultiplied colour of one pixel. CMYK becomes RGB as
// r = (65535 - c * 257) * (65535 - k * 257) / 65535 (and likewise g from m, b from y), opaque.
Color ColorOf(PixelLayout layout, const uint8_t* pixel);

// Packs `width` pixels of one row into ceil(width / 8) bytes, 1 = black under the black/white
// rule (exactly IsBlack(ColorOf(pixel))), padding bits 0.
void ThresholdRow(PixelLayout layout, const uint8_t* pixels, int width, uint8_t* packed);

// Black/white decision for every entry of a colour table (e.g. a palette with its alpha),
// given as straight 8-bit RGBA quadruples: black[i] = IsBlack(ColorOf(RGBA8, rgba + 4 * i)).
void ThresholdPalette(const uint8_t* rgba, std::size_t count, bool* black);

}  // namespace pictures

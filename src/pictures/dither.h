// Dithering: grey pictures become patterns of black dots whose density follows the grey, instead
// of the black/white rule's solid shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pictures/picture.h"
#include "pictures/threshold.h"

namespace pictures {

enum class Dither {
  None,            // the black/white rule, unchanged
  FloydSteinberg,  // error diffusion
  Ordered,         // an 8 x 8 Bayer matrix
};

// "none", "floyd-steinberg" or "ordered" (exactly so); nullopt for any other text.
std::optional<Dither> ParseDither(std::string_view name);

// A picture as 8-bit grey levels, 0 black to 255 white, rows top to bottom.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  GreyImage() = default;
  // All white.
  GreyImage(int w, int h)
      : width(w),
        height(h),
        pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255) {}
  uint8_t* Row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width; }
  const uint8_t* Row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width; }
};

// The grey level of a 16-bit premultiplied colour printed on white paper: its luma
// (0.299 R + 0.587 G + 0.114 B) plus the white showing through where it is transparent, so a
// transparent pixel is white.
uint8_t GreyOf(Color c);

// The grey levels of `width` decoded pixels of one row.
void GreyRow(PixelLayout layout, const uint8_t* pixels, int width, uint8_t* grey);

// The grey levels of a colour table given as straight 8-bit RGBA quadruples.
void GreyPalette(const uint8_t* rgba, std::size_t count, uint8_t* grey);

// The black/white bitmap of `image` under `method` (not None). Floyd-Steinberg sends each
// pixel's error to the right (7/16) and to the row below (3/16, 5/16, 1/16), left to right;
// ordered dithering prints a pixel black when its level is below its Bayer threshold. Either
// way pure black stays black, pure white stays white, and level g gives about (255 - g) / 255
// black dots.
Bitmap DitherImage(const GreyImage& image, Dither method);

}  // namespace pictures

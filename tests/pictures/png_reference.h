// Test oracle: the PNG reader the server used before its own, on libpng row by row with the same
// black/white rule. New decoders must give the same bitmap, pixel for pixel, on every PNG this
// reader accepts.
#pragma once

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pictures/decode.h"
#include "pictures/threshold.h"

namespace png_reference {

using pictures::Bitmap;
using pictures::BytesPerPixel;
using pictures::kMaxPictureSide;
using pictures::PixelLayout;
using pictures::ThresholdPalette;
using pictures::ThresholdRow;

// The size rule of the server's decoders (kept here so the oracle does not depend on them).
inline std::string checkPictureSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return "empty picture";
  if (width > kMaxPictureSide || height > kMaxPictureSide ||
      width * height > pictures::kMaxPicturePixels) {
    return "picture too large";
  }
  return {};
}

namespace detail {

// Everything the decoder owns lives here, outside the frame that calls setjmp, so a longjmp out
// of libpng skips no destructor and leaves nothing behind.
struct PngState {
  std::string_view data;
  std::size_t position = 0;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bitmap bitmap;
  std::vector<uint8_t> row;     // one decoded row (of the picture, or of an interlace pass)
  std::vector<uint8_t> packed;  // one thresholded interlace pass row
  bool paletteBlack[256] = {};

  ~PngState() {
    if (png != nullptr) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

inline void onError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state->error.empty()) state->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

inline void onWarning(png_structp, png_const_charp) {}

inline void onRead(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (length > state->data.size() - state->position) png_error(png, "truncated PNG data");
  std::memcpy(out, state->data.data() + state->position, length);
  state->position += length;
}

// Runs the whole decode; returns false after a libpng error. Only `s` is touched after setjmp.
inline bool run(PngState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;

  png_set_read_fn(s.png, &s, onRead);
  png_set_user_limits(s.png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(s.png, 8 * 1024 * 1024);
  png_set_chunk_cache_max(s.png, 128);
  // Indices past the palette's end are not an error here: they print as opaque black.
  png_set_check_for_invalid_index(s.png, 0);
  png_read_info(s.png, s.info);

  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  if (std::string why = checkPictureSize(width, height); !why.empty()) {
    s.error = why;
    return false;
  }
  const int colorType = png_get_color_type(s.png, s.info);
  const int bitDepth = png_get_bit_depth(s.png, s.info);
  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  if (palette) {
    // Indices stay indices (one byte each); each palette entry is decided once. Entries past the
    // palette's end are opaque black.
    png_colorp colors = nullptr;
    int count = 0;
    png_get_PLTE(s.png, s.info, &colors, &count);
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_color_16p unused = nullptr;
    if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) {
      png_get_tRNS(s.png, s.info, &alphas, &alphaCount, &unused);
    }
    uint8_t rgba[256 * 4] = {};
    for (int i = 0; i < 256; ++i) {
      rgba[4 * i + 3] = 255;
      if (i < count && colors != nullptr) {
        rgba[4 * i] = colors[i].red;
        rgba[4 * i + 1] = colors[i].green;
        rgba[4 * i + 2] = colors[i].blue;
        if (alphas != nullptr && i < alphaCount) rgba[4 * i + 3] = alphas[i];
      }
    }
    ThresholdPalette(rgba, 256, s.paletteBlack);
    if (bitDepth < 8) png_set_packing(s.png);
  } else {
    // Low bit depth grey widens to 8 bits (v * 255 / max), a tRNS colour becomes an alpha
    // channel; 16-bit samples stay 16-bit, big-endian.
    if (bitDepth < 8 || png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_expand(s.png);
  }
  // Interlaced pictures are read pass by pass without libpng's interlace handling: every pixel
  // arrives exactly once, so each pass row is thresholded and scattered into place and no
  // whole-picture buffer is needed.
  const bool interlaced = png_get_interlace_type(s.png, s.info) == PNG_INTERLACE_ADAM7;
  png_read_update_info(s.png, s.info);

  PixelLayout layout = PixelLayout::Gray8;
  if (!palette) {
    const int type = png_get_color_type(s.png, s.info);
    const bool wide = png_get_bit_depth(s.png, s.info) == 16;
    switch (type) {
      case PNG_COLOR_TYPE_GRAY:
        layout = wide ? PixelLayout::Gray16 : PixelLayout::Gray8;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        layout = wide ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
        break;
      case PNG_COLOR_TYPE_RGB:
        layout = wide ? PixelLayout::RGB16 : PixelLayout::RGB8;
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        layout = wide ? PixelLayout::RGBA16 : PixelLayout::RGBA8;
        break;
      default:
        s.error = "unsupported PNG colour type";
        return false;
    }
  }
  const std::size_t rowBytes = png_get_rowbytes(s.png, s.info);
  const std::size_t needed = palette ? width : width * BytesPerPixel(layout);
  if (rowBytes < needed) {
    s.error = "unexpected PNG row size";
    return false;
  }

  s.bitmap = Bitmap(static_cast<int>(width), static_cast<int>(height));
  s.row.assign(rowBytes, 0);
  auto threshold = [&](int count, uint8_t* packed) {
    if (!palette) return ThresholdRow(layout, s.row.data(), count, packed);
    for (int x = 0; x < count; ++x) {
      if (s.paletteBlack[s.row[x]]) packed[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  };
  if (!interlaced) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s.png, s.row.data(), nullptr);
      threshold(static_cast<int>(width), s.bitmap.Row(static_cast<int>(y)));
    }
  } else {
    s.packed.assign((width + 7) / 8, 0);
    for (int pass = 0; pass < 7; ++pass) {
      const png_uint_32 columns = PNG_PASS_COLS(width, pass);
      const png_uint_32 rows = PNG_PASS_ROWS(height, pass);
      if (columns == 0 || rows == 0) continue;
      for (png_uint_32 r = 0; r < rows; ++r) {
        png_read_row(s.png, s.row.data(), nullptr);
        std::fill(s.packed.begin(), s.packed.end(), 0);
        threshold(static_cast<int>(columns), s.packed.data());
        const int y = static_cast<int>(PNG_ROW_FROM_PASS_ROW(r, pass));
        for (png_uint_32 i = 0; i < columns; ++i) {
          if ((s.packed[i >> 3] >> (7 - (i & 7))) & 1) {
            s.bitmap.SetBlack(static_cast<int>(PNG_COL_FROM_PASS_COL(i, pass)), y, true);
          }
        }
      }
    }
  }
  // Reading on to the end chunk makes a file cut short after its pixel data fail as well.
  png_read_end(s.png, nullptr);
  return true;
}

}  // namespace detail

[[nodiscard]] inline std::expected<Bitmap, std::string> Decode(std::string_view data) {
  detail::PngState state;
  state.data = data;
  state.png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, detail::onError, detail::onWarning);
  if (state.png == nullptr) return std::unexpected(std::string("PNG: out of memory"));
  state.info = png_create_info_struct(state.png);
  if (state.info == nullptr) return std::unexpected(std::string("PNG: out of memory"));
  if (!detail::run(state)) return std::unexpected("PNG: " + state.error);
  return std::move(state.bitmap);
}

}  // namespace png_reference

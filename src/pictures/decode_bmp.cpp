// BMP decoding with stb_image, from memory, into the black/white rule.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pictures/decode_internal.h"
#include "pictures/threshold.h"

// Only the BMP reader, private to this file, working from memory.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#define STBI_MAX_DIMENSIONS 65535
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace pictures::internal {
namespace {

uint32_t le32(std::string_view d, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(std::string_view d, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// stb_image reads missing bytes as zeros, so a cut-off file would print as if complete (and a
// tiny file could make it fill a large picture). The plain layouts it reads have a known size:
// pixel offset + padded rows.
bool truncated(std::string_view d) {
  if (d.size() < 26) return true;
  const uint32_t offset = le32(d, 10), headerSize = le32(d, 14);
  int64_t width = 0, height = 0, bitsPerPixel = 0;
  if (headerSize == 12) {
    width = le16(d, 18);
    height = le16(d, 20);
    bitsPerPixel = le16(d, 24);
  } else {
    if (d.size() < 34) return true;
    width = static_cast<int32_t>(le32(d, 18));
    height = static_cast<int32_t>(le32(d, 22));
    bitsPerPixel = le16(d, 28);
    // stb_image refuses run-length pictures and reads every other kind as plain rows.
    const uint32_t compression = le32(d, 30);
    if (compression == 1 || compression == 2) return false;
  }
  if (width <= 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      height < -kMaxPictureSide || bitsPerPixel <= 0 || bitsPerPixel > 32) {
    return false;  // stb decides
  }
  const int64_t rowBytes = (bitsPerPixel * width + 31) / 32 * 4;
  const int64_t start = std::max<int64_t>(offset, int64_t{14} + headerSize);
  return static_cast<int64_t>(d.size()) < start + rowBytes * (height < 0 ? -height : height);
}

}  // namespace

[[nodiscard]] std::expected<Bitmap, std::string> decodeBMP(std::string_view data, GreyImage* grey) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(std::string("BMP: file too large"));
  }
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  const int length = static_cast<int>(data.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes, length, &width, &height, &channels)) {
    return std::unexpected(std::string("BMP: cannot read header"));
  }
  // Top-down pictures report a negative height here.
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (std::string why = checkPictureSize(width, rows); !why.empty()) {
    return std::unexpected("BMP: " + why);
  }
  if (truncated(data)) return std::unexpected(std::string("BMP: truncated data"));
  // stb_image gives straight (not premultiplied) 8-bit RGBA; pictures without alpha are opaque.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes, length, &width, &height, &channels, 4), stbi_image_free);
  if (pixels == nullptr) return std::unexpected(std::string("BMP: cannot read pixels"));
  if (std::string why = checkPictureSize(width, height); !why.empty()) {
    return std::unexpected("BMP: " + why);
  }
  if (grey != nullptr) {
    *grey = GreyImage(width, height);
    for (int y = 0; y < height; ++y) {
      GreyRow(PixelLayout::RGBA8, pixels.get() + static_cast<std::size_t>(y) * width * 4, width,
              grey->Row(y));
    }
    return Bitmap();
  }
  Bitmap bitmap(width, height);
  for (int y = 0; y < height; ++y) {
    ThresholdRow(PixelLayout::RGBA8, pixels.get() + static_cast<std::size_t>(y) * width * 4, width,
                 bitmap.Row(y));
  }
  return bitmap;
}

}  // namespace pictures::internal

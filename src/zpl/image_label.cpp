// Image labels: an uploaded picture fitted to the label, placed, and written as one ZPL graphic
// field.
#include "zpl/image_label.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "logging/logger.h"
#include "zpl/decode.h"
#include "zpl/graphic_field.h"

namespace zpl {
namespace {

constexpr int kStretchWidth = 800;
constexpr int kStretchHeight = 1200;

// Truncates toward zero, saturating at the int range (NaN gives 0): label sizes come from form
// fields and may be absurd.
int dots(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(t);
}

// Transposes an 8 x 8 bit matrix held as eight bytes, row 0 in the most significant byte and
// column 0 in the most significant bit of each byte.
inline uint64_t transpose8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  return x ^ t ^ (t << 28);
}

// A quarter turn counter-clockwise: the result is h wide and w tall, and its pixel (x, y) is the
// source pixel (w - 1 - y, x). Works on 8 x 8 blocks: source rows 8m..8m+7 become the bits of
// result byte m, source column c becomes result row w - 1 - c.
Bitmap rotateCounterClockwise(const Bitmap& source) {
  const int w = source.Width(), h = source.Height();
  Bitmap result(h, w);
  for (int m = 0; m * 8 < h; ++m) {
    for (std::size_t k = 0; k < source.BytesPerRow(); ++k) {
      uint64_t block = 0;
      for (int i = 0; i < 8; ++i) {
        const int row = m * 8 + i;
        block = (block << 8) | (row < h ? source.Row(row)[k] : 0);
      }
      if (block == 0) continue;
      block = transpose8x8(block);
      for (int j = 0; j < 8; ++j) {
        const int column = static_cast<int>(k * 8) + j;
        if (column >= w) break;
        result.Row(w - 1 - column)[m] = static_cast<uint8_t>(block >> (56 - 8 * j));
      }
    }
  }
  return result;
}

// Source index of each target index for a nearest-neighbour resize from `from` to `to` pixels:
// floor(((i + 0.5) * (from / to) - 0.5) + 0.5), evaluated in that order, kept within the source.
std::vector<int> nearestIndices(int from, int to) {
  const double scale = static_cast<double>(from) / static_cast<double>(to);
  std::vector<int> indices(static_cast<std::size_t>(to));
  for (int i = 0; i < to; ++i) {
    double t = (static_cast<double>(i) + 0.5) * scale;
    t = t - 0.5;
    t = t + 0.5;
    const double index = std::clamp(std::floor(t), 0.0, static_cast<double>(from - 1));
    indices[static_cast<std::size_t>(i)] = static_cast<int>(index);
  }
  return indices;
}

inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Where the eight pixels of one target byte come from: bit `offset[j]` (counted from the most
// significant) of the 64 source bits starting at byte `first`.
struct ByteSource {
  std::size_t first;
  std::array<uint8_t, 8> offset;
};

// The sources of each target byte of a row, or nothing when some byte's pixels lie more than 64
// source bits apart (a shrink by more than about 8 times).
std::vector<ByteSource> byteSources(const std::vector<int>& columns) {
  std::vector<ByteSource> sources((columns.size() + 7) / 8);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    ByteSource& source = sources[k];
    source.first = static_cast<std::size_t>(columns[8 * k]) >> 3;
    for (std::size_t j = 0; j < 8; ++j) {
      // Padding pixels past the row's end read the last pixel again; they are masked off.
      const std::size_t x = std::min(8 * k + j, columns.size() - 1);
      const std::size_t offset = static_cast<std::size_t>(columns[x]) - 8 * source.first;
      if (offset >= 64) return {};
      source.offset[j] = static_cast<uint8_t>(offset);
    }
  }
  return sources;
}

Bitmap stretch(const Bitmap& source, int width, int height) {
  Bitmap result(width, height);
  const std::vector<int> columns = nearestIndices(source.Width(), width);
  const std::vector<int> rows = nearestIndices(source.Height(), height);
  const std::vector<ByteSource> sources = byteSources(columns);
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
  // A source row with eight bytes of padding, so that every 64-bit read stays inside it.
  std::vector<uint8_t> padded(source.BytesPerRow() + 8);
  for (int y = 0; y < height; ++y) {
    uint8_t* out = result.Row(y);
    if (y > 0 && rows[y] == rows[y - 1]) {
      std::memcpy(out, result.Row(y - 1), result.BytesPerRow());
      continue;
    }
    const uint8_t* in = source.Row(rows[y]);
    if (sources.empty()) {
      for (int x = 0; x < width; ++x) {
        const int sx = columns[x];
        if ((in[sx >> 3] >> (7 - (sx & 7))) & 1) {
          out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
      }
      continue;
    }
    std::memcpy(padded.data(), in, source.BytesPerRow());
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const uint64_t bits = loadBigEndian64(padded.data() + sources[k].first);
      if (bits == 0) continue;  // white stays white: photos have long white and black stretches
      uint32_t byte = 0;
      for (int j = 0; j < 8; ++j) {
        byte = (byte << 1) | static_cast<uint32_t>((bits << sources[k].offset[j]) >> 63);
      }
      out[k] = static_cast<uint8_t>(byte);
    }
    out[sources.size() - 1] &= lastMask;
  }
  return result;
}

}  // namespace

ImageLabel NewImageLabel(std::string_view data, double width, double height, int dpi,
                         Dither dither) {
  ImageLabel label;
  auto decoded = DecodePicture(data, dither);
  if (!decoded) {
    logging::Println("Unable to decode uploaded image");
    label.DecodeError = decoded.error();
    return label;
  }
  label.Image = std::make_shared<Converted>(std::make_shared<Bitmap>(std::move(*decoded)));
  if (width == 0 || height == 0) {
    width = 4;
    height = 6;
  }
  if (dpi == 0) dpi = 200;
  label.Width = dots(width * static_cast<double>(dpi));
  label.Height = dots(height * static_cast<double>(dpi));
  return label;
}

void ImageLabel::FitImage() {
  if (!Image) return;
  const Rectangle bounds = Image->Bounds();
  int w = bounds.MaxX, h = bounds.MaxY;
  if (w < Width && h < Height) return;
  if (w <= 0 || h <= 0) return;  // nothing to turn or stretch

  Bitmap copy;
  const Bitmap* current = AsBitmap(*Image);
  if (current == nullptr) {
    copy = ToBitmap(*Image);
    current = &copy;
  }
  if (w > h) {
    copy = rotateCounterClockwise(*current);
    current = &copy;
    std::swap(w, h);
    if (w < Width && h < Height) {
      Image = std::make_shared<Bitmap>(std::move(copy));
      return;
    }
  }
  Image = std::make_shared<Bitmap>(stretch(*current, kStretchWidth, kStretchHeight));
}

std::expected<void, std::string> ImageLabel::ContainImage() {
  if (!Image) return {};
  if (Width <= 0 || Height <= 0) {
    return std::unexpected(
        fmt::format("the label is {} x {} dots: no size to fit the picture to", Width, Height));
  }
  const Rectangle bounds = Image->Bounds();
  const int64_t w = bounds.MaxX, h = bounds.MaxY;
  if (w <= 0 || h <= 0) return {};  // nothing to scale
  // Whole dots in integers: the side whose ratio to the picture is smaller is the label's, the
  // other follows from it, rounded down. Width / w <= Height / h, compared without division.
  int64_t width = Width, height = Height;
  if (int64_t{Width} * h <= int64_t{Height} * w) {
    height = std::max<int64_t>(h * Width / w, 1);
  } else {
    width = std::max<int64_t>(w * Height / h, 1);
  }
  // The label's size comes from form fields: a scaled picture may not outgrow what an upload
  // may be, or a tiny picture on a huge label would take the memory a huge upload may not.
  if (width > kMaxPictureSide || height > kMaxPictureSide || width * height > kMaxPicturePixels) {
    return std::unexpected(fmt::format(
        "the picture fitted to a label of {} x {} dots would be {} x {} dots, larger than a "
        "picture may be",
        Width, Height, width, height));
  }
  if (width == w && height == h) return {};
  Bitmap copy;
  const Bitmap* current = AsBitmap(*Image);
  if (current == nullptr) {
    copy = ToBitmap(*Image);
    current = &copy;
  }
  Image = std::make_shared<Bitmap>(
      stretch(*current, static_cast<int>(width), static_cast<int>(height)));
  return {};
}

void ImageLabel::CenterImage() {
  const Rectangle bounds = Image ? Image->Bounds() : Rectangle{};
  StartingPosition.X = Width / 2 - bounds.MaxX / 2;
  StartingPosition.Y = Height / 2 - bounds.MaxY / 2;
}

std::string ImageLabel::ZPL() const {
  if (!Image) return {};
  const Rectangle bounds = Image->Bounds();
  const int64_t w = std::max(bounds.MaxX, 0), h = std::max(bounds.MaxY, 0);
  const int64_t bytesPerRow = (w + 7) / 8;
  const int64_t byteCount = h * bytesPerRow;
  const std::string data = EncodeImage(*Image);
  std::string text;
  text.reserve(data.size() + 64);
  fmt::format_to(std::back_inserter(text), "^XA\n^FO{},{}\n^GFA,{},{},{},", StartingPosition.X,
                 StartingPosition.Y, byteCount, byteCount, bytesPerRow);
  text += data;
  text += "\n^FS\n^XZ\n";
  return text;
}

}  // namespace zpl

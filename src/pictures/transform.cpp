// Bitmap geometry: quarter turns and nearest-neighbour scaling, on packed bits.
#include "pictures/transform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace pictures {
namespace {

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

}  // namespace

Bitmap RotateCounterClockwise(const Bitmap& source) {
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

Bitmap Stretch(const Bitmap& source, int width, int height) {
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

}  // namespace pictures

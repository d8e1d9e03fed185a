// Reading of binary PBM (P4) pictures, one or several concatenated in one stream.
#include "ghostscript/pbm.h"

#include <fmt/format.h>

namespace ghostscript {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Steps over white space and comments; a comment runs to the end of its line.
void skipSpaceAndComments(std::string_view data, size_t& pos) {
  while (pos < data.size()) {
    if (isSpace(data[pos])) {
      ++pos;
    } else if (data[pos] == '#') {
      while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') ++pos;
    } else {
      return;
    }
  }
}

// Reads one header number, which must be 1..kMaxBitmapSide.
std::expected<int, std::string> readSide(std::string_view data, size_t& pos, const char* what) {
  skipSpaceAndComments(data, pos);
  size_t start = pos;
  long long value = 0;
  while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9') {
    value = value * 10 + (data[pos] - '0');
    if (value > kMaxBitmapSide) {
      return std::unexpected(fmt::format("PBM {} too large at byte {}", what, start));
    }
    ++pos;
  }
  if (pos == start) {
    return std::unexpected(fmt::format("PBM {} missing at byte {}", what, start));
  }
  if (value == 0) return std::unexpected(fmt::format("PBM {} is zero at byte {}", what, start));
  return static_cast<int>(value);
}

}  // namespace

std::expected<std::vector<Bitmap>, std::string> parsePBM(std::string_view data) {
  std::vector<Bitmap> bitmaps;
  size_t pos = 0;
  while (true) {
    while (pos < data.size() && isSpace(data[pos])) ++pos;
    if (pos == data.size()) break;
    if (data.substr(pos, 2) != "P4") {
      return std::unexpected(fmt::format("not a binary PBM picture at byte {}", pos));
    }
    pos += 2;
    // The magic number must be followed by white space or a comment before the width.
    if (pos < data.size() && !isSpace(data[pos]) && data[pos] != '#') {
      return std::unexpected(fmt::format("not a binary PBM picture at byte {}", pos - 2));
    }
    auto width = readSide(data, pos, "width");
    if (!width) return std::unexpected(width.error());
    auto height = readSide(data, pos, "height");
    if (!height) return std::unexpected(height.error());
    // Exactly one white space character separates the header from the raster.
    if (pos >= data.size() || !isSpace(data[pos])) {
      return std::unexpected(fmt::format("PBM header not ended by white space at byte {}", pos));
    }
    ++pos;
    uint64_t size = static_cast<uint64_t>((*width + 7) / 8) * static_cast<uint64_t>(*height);
    if (size > data.size() - pos) {
      return std::unexpected(fmt::format("PBM picture truncated at byte {}: {} of {} raster bytes",
                                         data.size(), data.size() - pos, size));
    }
    bitmaps.push_back({*width, *height, data.substr(pos, size)});
    pos += size;
  }
  return bitmaps;
}

std::string cleanPadding(const Bitmap& bitmap) {
  std::string rows(bitmap.rows);
  int used = bitmap.width % 8;
  if (used == 0) return rows;
  size_t row_bytes = static_cast<size_t>(bitmap.width + 7) / 8;
  auto mask = static_cast<char>(0xFF << (8 - used));
  for (size_t end = row_bytes; end <= rows.size(); end += row_bytes) rows[end - 1] &= mask;
  return rows;
}

}  // namespace ghostscript

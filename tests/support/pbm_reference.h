// Test helper: a whole-buffer reader of binary PBM (P4) pictures, written apart from the
// server's stream reader, which is checked against it (same pictures accepted, same pages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ghostscript/pbm.h"

namespace pbm_reference {

namespace detail {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Steps over white space and comments; a comment runs to the end of its line.
inline void skipSpaceAndComments(std::string_view data, size_t& pos) {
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
inline std::expected<int, std::string> readSide(std::string_view data, size_t& pos,
                                                const char* what) {
  skipSpaceAndComments(data, pos);
  const size_t start = pos;
  const std::string at = " at byte " + std::to_string(start);
  long long value = 0;
  while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9') {
    value = value * 10 + (data[pos] - '0');
    if (value > ghostscript::kMaxBitmapSide) {
      return std::unexpected("PBM " + std::string(what) + " too large" + at);
    }
    ++pos;
  }
  if (pos == start) return std::unexpected("PBM " + std::string(what) + " missing" + at);
  if (value == 0) return std::unexpected("PBM " + std::string(what) + " is zero" + at);
  return static_cast<int>(value);
}

}  // namespace detail

// Splits `data` into its P4 pictures, in order. Header comments ("#" to the end of the line)
// are allowed wherever white space is; white space between pictures is skipped. Any other
// content, a picture with a zero or too large side, or a truncated picture is an error whose
// text says what was wrong and where. The pictures point into `data`.
inline std::expected<std::vector<ghostscript::Bitmap>, std::string> ReadWhole(
    std::string_view data) {
  using detail::isSpace;
  std::vector<ghostscript::Bitmap> bitmaps;
  size_t pos = 0;
  while (true) {
    while (pos < data.size() && isSpace(data[pos])) ++pos;
    if (pos == data.size()) break;
    const std::string notPBM = "not a binary PBM picture at byte ";
    if (data.substr(pos, 2) != "P4") return std::unexpected(notPBM + std::to_string(pos));
    pos += 2;
    // The magic number must be followed by white space or a comment before the width.
    if (pos < data.size() && !isSpace(data[pos]) && data[pos] != '#') {
      return std::unexpected(notPBM + std::to_string(pos - 2));
    }
    auto width = detail::readSide(data, pos, "width");
    if (!width) return std::unexpected(width.error());
    auto height = detail::readSide(data, pos, "height");
    if (!height) return std::unexpected(height.error());
    // Exactly one white space character separates the header from the raster.
    if (pos >= data.size() || !isSpace(data[pos])) {
      return std::unexpected("PBM header not ended by white space at byte " + std::to_string(pos));
    }
    ++pos;
    const uint64_t size = static_cast<uint64_t>((*width + 7) / 8) * static_cast<uint64_t>(*height);
    if (size > data.size() - pos) {
      return std::unexpected("PBM picture truncated at byte " + std::to_string(data.size()) + ": " +
                             std::to_string(data.size() - pos) + " of " + std::to_string(size) +
                             " raster bytes");
    }
    bitmaps.push_back({*width, *height, data.substr(pos, size)});
    pos += size;
  }
  return bitmaps;
}

}  // namespace pbm_reference

// Reading of binary PBM (P4) pictures, one or several concatenated in one stream.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ghostscript {

// One bitmap: `rows` holds `height` rows of ceil(width / 8) bytes each, 1 = black, the
// leftmost pixel in the most significant bit. It points into the parsed text.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::string_view rows;
};

// The largest width or height accepted; far beyond any label at any resolution.
inline constexpr int kMaxBitmapSide = 1 << 20;

// Splits `data` into its P4 pictures, in order. Header comments ("#" to the end of the line)
// are allowed wherever white space is; white space between pictures is skipped. Any other
// content, a picture with a zero or too large side, or a truncated picture is an error whose
// text says what was wrong and where.
std::expected<std::vector<Bitmap>, std::string> parsePBM(std::string_view data);

// The rows of `bitmap` with the unused bits at the end of each row cleared (the format
// leaves them undefined; the graphic encoder expects white there).
std::string cleanPadding(const Bitmap& bitmap);

}  // namespace ghostscript

// ZPL graphic field data: packed black/white rows to the compressed ASCII text of a ^GFA command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pictures/picture.h"

namespace zpl {

// Encodes a black/white raster as the data of a ^GFA graphic field.
// `rows` holds `height` rows of ceil(width / 8) bytes each, the leftmost pixel in the most
// significant bit, 1 = black (a printed dot). Padding bits after the last pixel of a row are
// ignored (taken as white). The result uses hex digits, repeat-count letters G-Y and g-z, ","
// (rest of the row white), "!" (rest of the row black) and ":" (same row as above); rows are
// joined without separators. Width or height of 0 or less gives the empty text.
std::string EncodePacked(const uint8_t* rows, int width, int height);

// The encoded data of a whole picture: its pixels (0 <= x < Bounds().MaxX, 0 <= y <
// Bounds().MaxY), "1" (black) where a pixel's red component is 0. On a Converted view or a
// bitmap that is exactly its black pixels. Height (or width) 0 gives the empty text.
std::string EncodeImage(const pictures::Picture& picture);

}  // namespace zpl

// ZPL graphic field data: packed black/white rows to the compressed ASCII text of a ^GFA command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zpl/picture.h"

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
std::string EncodeImage(const Picture& picture);

// The encoded data of 8-bit straight-alpha RGBA rows (`stride` bytes apart) under the
// black/white rule of the Converted view.
std::string EncodeRGBA8(const uint8_t* pixels, int width, int height, std::size_t stride);

// The single-row steps of the encoding, on hexadecimal row texts (exposed for tests and for
// callers that already hold row texts; EncodePacked does not go through strings).
namespace detail {

// ":" when `row` equals `previous`, else the two compression passes applied to `row`.
std::string compress(std::string_view row, std::string_view previous);
// Trailing "0" run becomes ","; then a trailing "F" run becomes "!".
std::string compressTrailingZerosOrOnes(std::string_view text);
// Every run of n >= 2 equal characters becomes its count prefix followed by the character.
std::string compressRepeatingCharacters(std::string_view text);
// The repeat-count prefix for a run of `count` >= 2 characters ("" for less).
std::string countPrefix(std::size_t count);
// Value of a base-2 text with an optional sign, as a signed 64-bit number; 0 when the text is
// not such a number (empty, other characters, out of range).
int64_t bindec(std::string_view text);
// `text` followed by copies of `pad`, cut to `length` characters (the whole text when shorter).
std::string rightPad2Len(std::string_view text, std::string_view pad, int length);
// `text` cut into pieces of `n` characters, the shorter rest last; empty text gives no pieces.
std::vector<std::string> stringSplit(std::string_view text, int n);

}  // namespace detail
}  // namespace zpl

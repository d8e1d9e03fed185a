// Picture decoding: GIF, JPEG, PNG, BMP and TIFF bytes to a black/white bitmap.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pictures/dither.h"
#include "pictures/picture.h"

namespace pictures {

enum class PictureFormat { Unknown, GIF, JPEG, PNG, BMP, TIFF };

// The format named by the leading bytes: "GIF87a"/"GIF89a", FF D8 (JPEG), the PNG signature,
// "BM" (BMP), "II*\0"/"MM\0*" (TIFF, also the BigTIFF forms).
PictureFormat SniffPictureFormat(std::string_view data);

// Pictures larger than this are refused before any pixel memory is allocated.
inline constexpr int64_t kMaxPicturePixels = 100'000'000;
inline constexpr int64_t kMaxPictureSide = 65535;

// Decodes a picture (GIF: first frame only) and applies the black/white rule of the Converted
// view to every pixel, as if the picture were read as 16-bit premultiplied RGBA. Pixels a GIF's
// first frame does not cover read as transparent, i.e. black. Fails (with a short reason) on
// unknown formats, corrupt or truncated data, an empty picture and pictures over the size
// limits; never aborts the process.
//
// With a dithering method other than None, the picture is read as grey levels on white paper
// instead (transparent pixels, and pixels a GIF frame does not cover, are white) and dithered.
[[nodiscard]] std::expected<Bitmap, std::string> DecodePicture(std::string_view data,
                                                               Dither dither = Dither::None);

}  // namespace pictures

// Shared pieces of the per-format picture decoders.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pictures/decode.h"
#include "pictures/dither.h"

namespace pictures::internal {

// Empty text when a width x height picture may be decoded, else the reason it may not.
std::string checkPictureSize(int64_t width, int64_t height);

// Each decoder gives the picture under the black/white rule; given `grey`, it fills that with the
// picture's grey levels on white paper instead (for dithering) and returns an empty bitmap.

[[nodiscard]] std::expected<Bitmap, std::string> decodeGIF(std::string_view data,
                                                           GreyImage* grey = nullptr);
[[nodiscard]] std::expected<Bitmap, std::string> decodeJPEG(std::string_view data,
                                                            GreyImage* grey = nullptr);
// How many threads the PNG decoder uses: Auto takes a second one for large pictures when the
// machine has a second core; One and Two force the choice (tests run both on the same files).
enum class PngThreads { Auto, One, Two };
[[nodiscard]] std::expected<Bitmap, std::string> decodePNG(std::string_view data,
                                                           GreyImage* grey = nullptr,
                                                           PngThreads threads = PngThreads::Auto);
[[nodiscard]] std::expected<Bitmap, std::string> decodeBMP(std::string_view data,
                                                           GreyImage* grey = nullptr);
[[nodiscard]] std::expected<Bitmap, std::string> decodeTIFF(std::string_view data,
                                                            GreyImage* grey = nullptr);

}  // namespace pictures::internal

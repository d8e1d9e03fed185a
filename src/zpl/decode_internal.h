// Shared pieces of the per-format picture decoders.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zpl/decode.h"

namespace zpl::internal {

// Empty text when a width x height picture may be decoded, else the reason it may not.
std::string checkPictureSize(int64_t width, int64_t height);

[[nodiscard]] std::expected<Bitmap, std::string> decodeGIF(std::string_view data);
[[nodiscard]] std::expected<Bitmap, std::string> decodeJPEG(std::string_view data);
[[nodiscard]] std::expected<Bitmap, std::string> decodePNG(std::string_view data);
[[nodiscard]] std::expected<Bitmap, std::string> decodeBMP(std::string_view data);
[[nodiscard]] std::expected<Bitmap, std::string> decodeTIFF(std::string_view data);

}  // namespace zpl::internal

// Picture decoding: recognises the format by its leading bytes and hands over to its decoder.
#include "pictures/decode.h"

#include "pictures/decode_internal.h"

namespace pictures {
namespace internal {

// Routes picture bytes to one of five decoders by their signature, and holds the size check that
// decoders call before they allocate pixels. Without dithering, the decoder's own bitmap is the
// result. With it, the decoder fills a grey image instead, its returned bitmap only tells success
// from failure, and the final bitmap is made from the grey levels.
std::string checkPictureSize(int64_t width, int64_t height) {
#ifdef PRINTSERVER_FUZZING
  // Instrumented builds decode about twenty times slower; a few megapixels exercise the same code.
  constexpr int64_t kMaxPixels = 4'000'000;
#else
  constexpr int64_t kMaxPixels = kMaxPicturePixels;
#endif
  if (width <= 0 || height <= 0) return "empty picture";
  // The sides are tested before the product, so width * height is at most 65535 * 65535 and cannot
  // overflow. Under the normal limit 20000 x 5000 just passes and 20000 x 5001 is refused.
  if (width > kMaxPictureSide || height > kMaxPictureSide || width * height > kMaxPixels) {
    return "picture too large: " + std::to_string(width) + " x " + std::to_string(height);
  }
  return {};
}

}  // namespace internal

PictureFormat SniffPictureFormat(std::string_view data) {
  auto starts = [&](std::string_view prefix) { return data.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("GIF87a") || starts("GIF89a")) return PictureFormat::GIF;
  if (starts("\xFF\xD8"sv)) return PictureFormat::JPEG;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return PictureFormat::PNG;
  if (starts("BM")) return PictureFormat::BMP;
  // The sv suffix keeps the zero byte in the prefix; as a plain C string "MM\0*" would end after
  // "MM" and match far too much.
  if (starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv)) {
    return PictureFormat::TIFF;
  }
  return PictureFormat::Unknown;
}

namespace {

[[nodiscard]] std::expected<Bitmap, std::string> decodeAny(std::string_view data, GreyImage* grey) {
  switch (SniffPictureFormat(data)) {
    case PictureFormat::GIF:
      return internal::decodeGIF(data, grey);
    case PictureFormat::JPEG:
      return internal::decodeJPEG(data, grey);
    case PictureFormat::PNG:
      return internal::decodePNG(data, grey);
    case PictureFormat::BMP:
      return internal::decodeBMP(data, grey);
    case PictureFormat::TIFF:
      return internal::decodeTIFF(data, grey);
    case PictureFormat::Unknown:
      break;
  }
  return std::unexpected(std::string("unknown picture format"));
}

}  // namespace

[[nodiscard]] std::expected<Bitmap, std::string> DecodePicture(std::string_view data,
                                                               Dither dither) {
  if (dither == Dither::None) return decodeAny(data, nullptr);
  GreyImage grey;
  auto decoded = decodeAny(data, &grey);
  // A failed decode may leave the grey image empty or half filled, so the error goes back before
  // dithering.
  if (!decoded) return decoded;
  return DitherImage(grey, dither);
}

}  // namespace pictures

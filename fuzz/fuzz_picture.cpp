// Fuzz target: uploaded picture bytes through decoding (under the black/white rule and
// dithered), fitting, placing and the ZPL text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pictures/decode.h"
#include "pictures/decode_internal.h"
#include "zpl/image_label.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zpl::ImageLabel decoded = zpl::NewImageLabel(bytes, 0, 0, 0);
  // The grey road of every decoder reads the same pixels: it fails exactly when the black/white
  // one does and gives a picture of the same size.
  const auto plain = pictures::DecodePicture(bytes);
  const auto dithered = pictures::DecodePicture(bytes, pictures::Dither::FloydSteinberg);
  if (plain.has_value() != dithered.has_value()) __builtin_trap();
  if (plain && (plain->Width() != dithered->Width() || plain->Height() != dithered->Height()))
    __builtin_trap();
  // A PNG inflated on a second thread decodes exactly as on one (the decoder takes the second
  // thread by itself only for large pictures, which fuzzing seldom makes).
  if (pictures::SniffPictureFormat(bytes) == pictures::PictureFormat::PNG) {
    using pictures::internal::PngThreads;
    const auto one = pictures::internal::decodePNG(bytes, nullptr, PngThreads::One);
    const auto two = pictures::internal::decodePNG(bytes, nullptr, PngThreads::Two);
    if (one.has_value() != two.has_value()) __builtin_trap();
    if (one &&
        (one->Width() != two->Width() || one->Height() != two->Height() ||
         !std::equal(one->Data(), one->Data() + one->BytesPerRow() * one->Height(), two->Data()))) {
      __builtin_trap();
    }
  }
  if (!decoded.HasImage()) return 0;
  // The default 4 x 6 inch label keeps small pictures as they are; a 10 x 10 dot label makes
  // every picture of 10 dots or more go through turning and stretching.
  for (const int dots : {0, 10}) {
    zpl::ImageLabel label = decoded;
    if (dots != 0) label.Width = label.Height = dots;
    label.FitImage();
    label.CenterImage();
    const std::string text = label.ZPL();
    if (!text.starts_with("^XA\n^FO") || !text.ends_with("\n^FS\n^XZ\n")) __builtin_trap();
  }
  return 0;
}

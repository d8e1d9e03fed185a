// Image labels: an uploaded picture fitted to the label, placed, and written as one ZPL graphic
// field.
#include "zpl/image_label.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/logger.h"
#include "pictures/decode.h"
#include "pictures/transform.h"
#include "zpl/graphic_field.h"

namespace zpl {

using pictures::AsBitmap;
using pictures::Bitmap;
using pictures::Converted;
using pictures::Dither;
using pictures::kMaxPicturePixels;
using pictures::kMaxPictureSide;
using pictures::Rectangle;
using pictures::ToBitmap;

namespace {

constexpr int kStretchWidth = 800;
constexpr int kStretchHeight = 1200;

// Truncates toward zero, saturating at the int range (NaN gives 0): label sizes come from form
// fields and may be absurd.
int dots(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(t);
}

}  // namespace

ImageLabel NewImageLabel(std::string_view data, double width, double height, int dpi,
                         Dither dither) {
  ImageLabel label;
  auto decoded = pictures::DecodePicture(data, dither);
  if (!decoded) {
    logging::Println("Unable to decode uploaded image");
    label.DecodeError = decoded.error();
    return label;
  }
  label.Image = std::make_shared<Converted>(std::make_shared<Bitmap>(std::move(*decoded)));
  if (width == 0 || height == 0) {
    width = 4;
    height = 6;
  }
  if (dpi == 0) dpi = 200;
  label.Width = dots(width * static_cast<double>(dpi));
  label.Height = dots(height * static_cast<double>(dpi));
  return label;
}

void ImageLabel::FitImage() {
  if (!Image) return;
  const Rectangle bounds = Image->Bounds();
  int w = bounds.MaxX, h = bounds.MaxY;
  if (w < Width && h < Height) return;
  if (w <= 0 || h <= 0) return;  // nothing to turn or stretch

  Bitmap copy;
  const Bitmap* current = AsBitmap(*Image);
  if (current == nullptr) {
    copy = ToBitmap(*Image);
    current = &copy;
  }
  if (w > h) {
    copy = pictures::RotateCounterClockwise(*current);
    current = &copy;
    std::swap(w, h);
    if (w < Width && h < Height) {
      Image = std::make_shared<Bitmap>(std::move(copy));
      return;
    }
  }
  Image = std::make_shared<Bitmap>(pictures::Stretch(*current, kStretchWidth, kStretchHeight));
}

std::expected<void, std::string> ImageLabel::ContainImage() {
  if (!Image) return {};
  if (Width <= 0 || Height <= 0) {
    return std::unexpected(
        fmt::format("the label is {} x {} dots: no size to fit the picture to", Width, Height));
  }
  const Rectangle bounds = Image->Bounds();
  const int64_t w = bounds.MaxX, h = bounds.MaxY;
  if (w <= 0 || h <= 0) return {};  // nothing to scale
  // Whole dots in integers: the side whose ratio to the picture is smaller is the label's, the
  // other follows from it, rounded down. Width / w <= Height / h, compared without division.
  int64_t width = Width, height = Height;
  if (int64_t{Width} * h <= int64_t{Height} * w) {
    height = std::max<int64_t>(h * Width / w, 1);
  } else {
    width = std::max<int64_t>(w * Height / h, 1);
  }
  // The label's size comes from form fields: a scaled picture may not outgrow what an upload
  // may be, or a tiny picture on a huge label would take the memory a huge upload may not.
  if (width > kMaxPictureSide || height > kMaxPictureSide || width * height > kMaxPicturePixels) {
    return std::unexpected(fmt::format(
        "the picture fitted to a label of {} x {} dots would be {} x {} dots, larger than a "
        "picture may be",
        Width, Height, width, height));
  }
  if (width == w && height == h) return {};
  Bitmap copy;
  const Bitmap* current = AsBitmap(*Image);
  if (current == nullptr) {
    copy = ToBitmap(*Image);
    current = &copy;
  }
  Image = std::make_shared<Bitmap>(
      pictures::Stretch(*current, static_cast<int>(width), static_cast<int>(height)));
  return {};
}

void ImageLabel::CenterImage() {
  const Rectangle bounds = Image ? Image->Bounds() : Rectangle{};
  StartingPosition.X = Width / 2 - bounds.MaxX / 2;
  StartingPosition.Y = Height / 2 - bounds.MaxY / 2;
}

std::string ImageLabel::ZPL() const {
  if (!Image) return {};
  const Rectangle bounds = Image->Bounds();
  const int64_t w = std::max(bounds.MaxX, 0), h = std::max(bounds.MaxY, 0);
  const int64_t bytesPerRow = (w + 7) / 8;
  const int64_t byteCount = h * bytesPerRow;
  const std::string data = EncodeImage(*Image);
  std::string text;
  text.reserve(data.size() + 64);
  fmt::format_to(std::back_inserter(text), "^XA\n^FO{},{}\n^GFA,{},{},{},", StartingPosition.X,
                 StartingPosition.Y, byteCount, byteCount, bytesPerRow);
  text += data;
  text += "\n^FS\n^XZ\n";
  return text;
}

}  // namespace zpl

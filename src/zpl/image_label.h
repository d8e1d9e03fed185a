// Image labels: an uploaded picture fitted to the label, placed, and written as one ZPL graphic
// field.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pictures/dither.h"
#include "pictures/picture.h"

namespace zpl {

// A field origin in dots from the label's home position.
struct Position {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// One picture on one label. Sizes of the picture are read from its bounds: width = right edge,
// height = bottom edge.
struct ImageLabel {
  Position StartingPosition;
  // The black/white picture: a Converted view of the decoded upload, or after FitImage a rotated
  // or resized black/white copy. Null when the upload could not be decoded.
  std::shared_ptr<const pictures::Picture> Image;
  // The label's size in dots.
  int Width = 0;
  int Height = 0;
  // Why the upload could not be decoded (the decoder's text); empty when it was.
  std::string DecodeError;

  // False when decoding the upload failed; the caller then prints nothing.
  bool HasImage() const { return Image != nullptr; }

  // Leaves a picture strictly smaller than the label as it is; otherwise turns a landscape
  // picture a quarter turn counter-clockwise and keeps it when it now fits; otherwise stretches
  // the (possibly turned) picture to exactly 800 x 1200 dots by nearest neighbour.
  void FitImage();

  // Scales the picture, keeping its proportions and never turning it, to the largest whole-dot
  // size that fits the label on both sides, larger or smaller than it was (nearest neighbour).
  // The label's side that limits is met exactly; the other side is rounded down (and is at
  // least one dot), so the picture never exceeds the label. Fails, leaving the picture as it
  // is, when the label has no size or the scaled picture would be larger than a picture may be
  // (pictures::kMaxPictureSide, pictures::kMaxPicturePixels).
  [[nodiscard]] std::expected<void, std::string> ContainImage();

  // Places the picture in the middle of the label: X = Width / 2 - w / 2, Y = Height / 2 - h / 2
  // (integer division toward zero; negative when the picture is larger than the label).
  void CenterImage();

  // "^XA\n^FO<x>,<y>\n^GFA,<bytes>,<bytes>,<bytes per row>,<data>\n^FS\n^XZ\n"; empty without a
  // picture.
  std::string ZPL() const;
};

// Decodes `data` (GIF, JPEG, PNG, BMP, TIFF) into a label of `width` x `height` inches at `dpi`
// dots per inch: 4 x 6 inches when width or height is 0, 200 dpi when dpi is 0; Width and Height
// are the products truncated toward zero (kept within the int range). On failure logs "Unable to
// decode uploaded image" and returns a label without a picture, size 0 x 0.
// `dither` chooses how grey becomes dots (see pictures::DecodePicture).
ImageLabel NewImageLabel(std::string_view data, double width, double height, int dpi,
                         pictures::Dither dither = pictures::Dither::None);

}  // namespace zpl

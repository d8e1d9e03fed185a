// Bitmap geometry: quarter turns and nearest-neighbour scaling, on packed bits.
#pragma once

#include "pictures/picture.h"

namespace pictures {

// A quarter turn counter-clockwise: the result is h wide and w tall, and its pixel (x, y) is the
// source pixel (w - 1 - y, x). Works on 8 x 8 blocks: source rows 8m..8m+7 become the bits of
// result byte m, source column c becomes result row w - 1 - c.
Bitmap RotateCounterClockwise(const Bitmap& source);

// The source scaled to `width` x `height` (both at least 1; the source not empty) by nearest
// neighbour: target pixel i of a side reads source pixel floor(((i + 0.5) * (from / to) - 0.5) +
// 0.5), kept within the source. Rows that read the same source row are copied.
Bitmap Stretch(const Bitmap& source, int width, int height);

}  // namespace pictures

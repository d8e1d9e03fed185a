// Pictures as the graphic field encoder sees them: palette matching, bitmaps, Converted views.
#include "pictures/picture.h"

#include <algorithm>
#include <limits>

namespace pictures {
namespace {

// Subtracting the smaller from the larger keeps d within 65535, so d * d fits 32 bits. The shift
// leaves at most 1073709056, and four such terms total 4294836224, still below 2^32.
inline uint32_t sqDiff(uint32_t x, uint32_t y) {
  const uint32_t d = x > y ? x - y : y - x;
  return (d * d) >> 2;
}

// Order counts: the same two colours swapped give false.
bool isBlackWhite(const Palette& palette) {
  return palette.Entries.size() == 2 && palette.Entries[0] == kBlack &&
         palette.Entries[1] == kWhite;
}

}  // namespace

const Palette& BlackWhitePalette() {
  static const Palette palette{{kBlack, kWhite}};
  return palette;
}

std::size_t NearestIndex(const Palette& palette, Color c) {
  std::size_t best = 0;
  // Above any possible sum, so entry 0 always replaces it.
  uint32_t bestSum = std::numeric_limits<uint32_t>::max();
  for (std::size_t i = 0; i < palette.Entries.size(); ++i) {
    const Color& e = palette.Entries[i];
    const uint32_t sum = sqDiff(c.R, e.R) + sqDiff(c.G, e.G) + sqDiff(c.B, e.B) + sqDiff(c.A, e.A);
    if (sum < bestSum) {
      if (sum == 0) return i;
      best = i;
      bestSum = sum;
    }
  }
  return best;
}

// Alpha takes part: a fully transparent pixel differs from black in alpha alone but from white in
// all four channels, so it counts as black.
bool IsBlack(Color c) { return NearestIndex(BlackWhitePalette(), c) == 0; }

Bitmap::Bitmap(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      bytesPerRow_((static_cast<std::size_t>(width_) + 7) / 8),
      bits_(bytesPerRow_ * static_cast<std::size_t>(height_), 0) {}

void Bitmap::Fill(bool black) {
  std::fill(bits_.begin(), bits_.end(), black ? 0xFF : 0x00);
  if (black && width_ % 8 != 0) {
    // For width 10 two pixels use the last byte, so the mask is 0xC0 and the six padding bits stay
    // 0.
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - width_ % 8));
    for (int y = 0; y < height_; ++y) Row(y)[bytesPerRow_ - 1] = mask;
  }
}

Color Bitmap::At(int x, int y) const {
  // Black() indexes the bytes unchecked, so this test must come first.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color{};
  return Black(x, y) ? kBlack : kWhite;
}

Color Converted::At(int x, int y) const {
  // NearestIndex gives 0 for an empty palette, which would then index past its end.
  if (!Img || Mod.Entries.empty()) return Color{};
  return Mod.Entries[NearestIndex(Mod, Img->At(x, y))];
}

Rectangle Converted::Bounds() const { return Img ? Img->Bounds() : Rectangle{}; }

// The result is borrowed from the picture or its Img and must not outlive them.
const Bitmap* AsBitmap(const Picture& picture) {
  if (const auto* bitmap = dynamic_cast<const Bitmap*>(&picture)) return bitmap;
  if (const auto* view = dynamic_cast<const Converted*>(&picture)) {
    // A bitmap's pixels are exactly the palette's two entries, so the view changes nothing.
    if (const auto* inner = dynamic_cast<const Bitmap*>(view->Img.get());
        inner != nullptr && isBlackWhite(view->Mod)) {
      return inner;
    }
  }
  return nullptr;
}

Bitmap ToBitmap(const Picture& picture) {
  if (const Bitmap* bitmap = AsBitmap(picture)) return *bitmap;
  const Rectangle bounds = picture.Bounds();
  Bitmap result(bounds.MaxX, bounds.MaxY);
  for (int y = 0; y < result.Height(); ++y) {
    uint8_t* row = result.Row(y);
    for (int x = 0; x < result.Width(); ++x) {
      // Rows start all white, so only black bits are set: x = 10 sets 0x20 in byte 1.
      if (picture.At(x, y).R == 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }
  return result;
}

}  // namespace pictures

// Pictures as the graphic field encoder sees them: 16-bit premultiplied colours, the two-colour
// black/white palette, packed black/white bitmaps and the Converted black/white view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pictures {

// A colour as 16-bit alpha-premultiplied red, green, blue and alpha (0 to 65535 each).
struct Color {
  uint16_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kBlack{0, 0, 0, 0xFFFF};
inline constexpr Color kWhite{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// Pixel rectangle [MinX, MaxX) x [MinY, MaxY).
struct Rectangle {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// A colour model made of a list of colours; a colour maps to its nearest entry.
struct Palette {
  std::vector<Color> Entries;
};

// The black/white palette of graphic fields: entry 0 black, entry 1 white (ties go to black).
const Palette& BlackWhitePalette();

// Index of the entry nearest to `c`: the sum over the four channels of floor(d^2 / 4), d the
// channel difference, in unsigned 32-bit arithmetic; only a strictly smaller sum replaces the
// best so far, and a sum of 0 ends the search. An empty palette gives 0.
std::size_t NearestIndex(const Palette& palette, Color c);

// True when `c` maps to black in the black/white palette.
bool IsBlack(Color c);

// A raster picture. The graphic field encoder reads pixels (x, y) for 0 <= x < Bounds().MaxX
// and 0 <= y < Bounds().MaxY.
class Picture {
 public:
  virtual ~Picture() = default;
  virtual Rectangle Bounds() const = 0;
  // The colour at (x, y); outside the bounds, transparent black (all zero).
  virtual Color At(int x, int y) const = 0;
};

// A black/white picture stored as packed bits: rows of ceil(width / 8) bytes, the leftmost pixel
// in the most significant bit, 1 = black; padding bits stay 0. Bounds start at (0, 0).
class Bitmap final : public Picture {
 public:
  Bitmap() = default;
  // An all-white bitmap; negative sizes count as 0.
  Bitmap(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  std::size_t BytesPerRow() const { return bytesPerRow_; }
  const uint8_t* Data() const { return bits_.data(); }
  uint8_t* Row(int y) { return bits_.data() + static_cast<std::size_t>(y) * bytesPerRow_; }
  const uint8_t* Row(int y) const {
    return bits_.data() + static_cast<std::size_t>(y) * bytesPerRow_;
  }
  bool Black(int x, int y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void SetBlack(int x, int y, bool black) {
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
    uint8_t& byte = Row(y)[x >> 3];
    byte = black ? (byte | bit) : (byte & ~bit);
  }

  // Makes every pixel black or every pixel white (padding bits stay 0).
  void Fill(bool black);

  Rectangle Bounds() const override { return {0, 0, width_, height_}; }
  Color At(int x, int y) const override;

 private:
  int width_ = 0, height_ = 0;
  std::size_t bytesPerRow_ = 0;
  std::vector<uint8_t> bits_;
};

// The black-and-white view of another picture: every pixel is the palette entry nearest to the
// pixel of Img. Holds no pixels of its own.
class Converted final : public Picture {
 public:
  std::shared_ptr<const Picture> Img;
  Palette Mod = BlackWhitePalette();

  Converted() = default;
  explicit Converted(std::shared_ptr<const Picture> img) : Img(std::move(img)) {}

  Color At(int x, int y) const override;
  Rectangle Bounds() const override;
};

// The bitmap whose pixels `picture` shows unchanged: the picture itself when it is a Bitmap, or
// the Img of a Converted view of a Bitmap under the black/white palette; else nullptr.
const Bitmap* AsBitmap(const Picture& picture);

// The picture's pixels (0 <= x < MaxX, 0 <= y < MaxY) as a bitmap, black where the red component
// is 0 — on a black/white picture, exactly its black pixels. Reads bitmaps (and Converted views of
// bitmaps under the black/white palette) without going pixel by pixel.
Bitmap ToBitmap(const Picture& picture);

}  // namespace pictures

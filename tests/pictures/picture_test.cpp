// The black/white rule: palette matching, its borders, the Converted view, and the row
// thresholding used by the decoders, which must agree with the 16-bit rule on every pixel.
#include "pictures/picture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pictures/threshold.h"

namespace {

using pictures::Color;
using pictures::PixelLayout;

// Colours are 16-bit and premultiplied by alpha, and the nearer of black and white wins. Pure red
// is one full channel away from black but two from white, so it prints; yellow is the reverse.
// Greys turn between 32767 and 32768; the 8-bit levels 127 and 128 widen to 32639 and 32896, one
// on each side.
TEST(BlackWhiteRule, Borders) {
  struct Case {
    const char* what;
    Color color;
    bool black;
  };
  const Case cases[] = {
      {"fully transparent", {0, 0, 0, 0}, true},
      {"opaque black", pictures::kBlack, true},
      {"opaque white", pictures::kWhite, false},
      {"grey 127", {127 * 257, 127 * 257, 127 * 257, 0xFFFF}, true},
      {"grey 128", {128 * 257, 128 * 257, 128 * 257, 0xFFFF}, false},
      {"16-bit grey 32767", {32767, 32767, 32767, 0xFFFF}, true},
      {"16-bit grey 32768", {32768, 32768, 32768, 0xFFFF}, false},
      {"pure red", {0xFFFF, 0, 0, 0xFFFF}, true},
      {"yellow", {0xFFFF, 0xFFFF, 0, 0xFFFF}, false},
      {"white at half alpha", {32896, 32896, 32896, 32896}, false},
      {"white just under half alpha", {32639, 32639, 32639, 32639}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pictures::IsBlack(c.color), c.black) << c.what;
}

// Widening multiplies an 8-bit level by 257, so 255 becomes exactly 0xFFFF. Straight alpha is then
// multiplied in: 128 under alpha 127 gives 32896 * 32639 / 65535 = 16383.
TEST(BlackWhiteRule, EightBitPixelsWidenAndPremultiply) {
  const uint8_t grey127[] = {127}, grey128[] = {128};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::Gray8, grey127), (Color{32639, 32639, 32639, 0xFFFF}));
  EXPECT_EQ(pictures::ColorOf(PixelLayout::Gray8, grey128), (Color{32896, 32896, 32896, 0xFFFF}));
  const uint8_t whiteHalf[] = {255, 255, 255, 128};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::RGBA8, whiteHalf), (Color{32896, 32896, 32896, 32896}));
  const uint8_t faint[] = {1, 0, 0, 1};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::RGBA8, faint), (Color{1, 0, 0, 257}));
  const uint8_t mid[] = {128, 0, 0, 127};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::RGBA8, mid), (Color{16383, 0, 0, 32639}));
  const uint8_t greyAlpha[] = {255, 0};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::GrayAlpha8, greyAlpha), (Color{0, 0, 0, 0}));
  // 16-bit samples are read high byte first. In the RGBA16 case below, blue 0x1234 under alpha
  // 0x8000 comes to 0x091A, half its value.
  const uint8_t wide[] = {0x12, 0x34};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::Gray16, wide), (Color{0x1234, 0x1234, 0x1234, 0xFFFF}));
  const uint8_t wideRGBA[] = {0xFF, 0xFF, 0, 0, 0x12, 0x34, 0x80, 0x00};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::RGBA16, wideRGBA), (Color{0x8000, 0, 0x091A, 0x8000}));
  // In this layout 0 means no ink, so cyan 128 leaves red at 255 - 128 = 127, which widens to
  // 32639.
  const uint8_t noInk[] = {0, 0, 0, 0}, fullBlack[] = {0, 0, 0, 255}, halfCyan[] = {128, 0, 0, 0};
  EXPECT_EQ(pictures::ColorOf(PixelLayout::InkCMYK8, noInk), pictures::kWhite);
  EXPECT_EQ(pictures::ColorOf(PixelLayout::InkCMYK8, fullBlack), pictures::kBlack);
  EXPECT_EQ(pictures::ColorOf(PixelLayout::InkCMYK8, halfCyan),
            (Color{32639, 0xFFFF, 0xFFFF, 0xFFFF}));
}

TEST(BlackWhiteRule, NearestEntryTiesGoToTheFirst) {
  pictures::Palette palette{{{100, 0, 0, 0}, {300, 0, 0, 0}}};
  EXPECT_EQ(pictures::NearestIndex(palette, {200, 0, 0, 0}), 0u);
  // With the entries exchanged, 200 is still 100 away from both and index 0 still wins, so
  // position settles a tie, not value.
  std::swap(palette.Entries[0], palette.Entries[1]);
  EXPECT_EQ(pictures::NearestIndex(palette, {200, 0, 0, 0}), 0u);
  EXPECT_EQ(pictures::NearestIndex(palette, {299, 0, 0, 0}), 0u);
  EXPECT_EQ(pictures::NearestIndex(palette, {101, 0, 0, 0}), 1u);
  // An empty palette gives 0 as well, so the result alone does not prove that an entry exists.
  EXPECT_EQ(pictures::NearestIndex(pictures::Palette{}, {1, 2, 3, 4}), 0u);
  // Distances are floor(d^2 / 4): differences of 1 count as 0, so the first such entry wins.
  const pictures::Palette near{{{5, 0, 0, 0}, {4, 0, 0, 0}}};
  EXPECT_EQ(pictures::NearestIndex(near, {4, 0, 0, 0}), 0u);
}

// A picture that reports given colours, for the view tests.
class Swatch final : public pictures::Picture {
 public:
  // One pixel per colour, in a single row. It is public so that a test can change a pixel while a
  // view is already looking at it.
  std::vector<Color> colors;
  pictures::Rectangle Bounds() const override { return {0, 0, static_cast<int>(colors.size()), 1}; }
  // Coordinates outside the row give a default Color instead of reading past the vector.
  Color At(int x, int y) const override {
    if (y != 0 || x < 0 || x >= static_cast<int>(colors.size())) return Color{};
    return colors[x];
  }
};

TEST(Converted, ShowsNearestPaletteEntry) {
  // The test keeps its own pointer to the swatch, because it changes a colour after the view has
  // been built.
  auto swatch = std::make_shared<Swatch>();
  swatch->colors = {{0, 0, 0, 0},
                    {32639, 32639, 32639, 0xFFFF},
                    {32896, 32896, 32896, 0xFFFF},
                    {0xFFFF, 0xFFFF, 0, 0xFFFF}};
  const pictures::Converted view(swatch);
  EXPECT_EQ(view.Bounds(), (pictures::Rectangle{0, 0, 4, 1}));
  EXPECT_EQ(view.Mod.Entries, pictures::BlackWhitePalette().Entries);
  EXPECT_EQ(view.At(0, 0), pictures::kBlack);
  EXPECT_EQ(view.At(1, 0), pictures::kBlack);
  EXPECT_EQ(view.At(2, 0), pictures::kWhite);
  EXPECT_EQ(view.At(3, 0), pictures::kWhite);
  // No pixels of its own: a change to the underlying picture shows through.
  swatch->colors[0] = pictures::kWhite;
  EXPECT_EQ(view.At(0, 0), pictures::kWhite);
  // The bitmap is taken after the change, so pixel 0 is now white although its first colour,
  // transparent, counted as black.
  const pictures::Bitmap bitmap = pictures::ToBitmap(view);
  EXPECT_EQ(bitmap.Width(), 4);
  EXPECT_FALSE(bitmap.Black(0, 0));
  EXPECT_TRUE(bitmap.Black(1, 0));
}

// Runs ThresholdRow over `pixels` (whole pixels of `layout`) and compares every decision with
// the 16-bit rule applied to ColorOf.
void expectSameDecisions(PixelLayout layout, const std::vector<uint8_t>& pixels) {
  const std::size_t step = pictures::BytesPerPixel(layout);
  const int count = static_cast<int>(pixels.size() / step);
  // One byte more than the row needs, all preset to 0xEE: 256 pixels take 32 bytes and byte 32 is
  // the guard. The non-zero preset also exposes row bits that ThresholdRow fails to clear.
  std::vector<uint8_t> packed((count + 7) / 8 + 1, 0xEE);
  pictures::ThresholdRow(layout, pixels.data(), count, packed.data());
  int mismatches = 0;
  // Stopping at five mismatches keeps a broken layout from printing a failure for each of its
  // pixels, which can be over two million.
  for (int i = 0; i < count && mismatches < 5; ++i) {
    // A set bit means black, and the leftmost pixel is the highest bit: pixel 10 is in byte 1,
    // shifted down by 5.
    const bool fast = (packed[i / 8] >> (7 - i % 8)) & 1;
    const bool rule = pictures::IsBlack(pictures::ColorOf(layout, pixels.data() + i * step));
    if (fast != rule) {
      ++mismatches;
      ADD_FAILURE() << "layout " << static_cast<int>(layout) << " pixel " << i;
    }
  }
  if (count % 8) {
    EXPECT_EQ(packed[count / 8] & (0xFF >> (count % 8)), 0) << "padding bits";
  }
  EXPECT_EQ(packed[(count + 7) / 8], 0xEE) << "wrote past the row";
}

TEST(ThresholdRow, AgreesWithTheSixteenBitRule) {
  // The fixed seed makes each run test the same colours, so a failing pixel number can be
  // reproduced.
  std::mt19937 random(99);
  // Both ends of the range, their neighbours, and the two levels around the middle where the
  // decision turns.
  const uint8_t edges[] = {0, 1, 127, 128, 254, 255};
  std::vector<uint8_t> px;

  // Every grey level; every grey level under every alpha, as grey+alpha and as RGBA.
  for (int v = 0; v < 256; ++v) px.push_back(static_cast<uint8_t>(v));
  expectSameDecisions(PixelLayout::Gray8, px);
  px.clear();
  for (int a = 0; a < 256; ++a) {
    for (int v = 0; v < 256; ++v) px.insert(px.end(), {uint8_t(v), uint8_t(a)});
  }
  expectSameDecisions(PixelLayout::GrayAlpha8, px);
  px.clear();
  for (int a = 0; a < 256; ++a) {
    for (int v = 0; v < 256; ++v)
      px.insert(px.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(a)});
  }
  expectSameDecisions(PixelLayout::RGBA8, px);
  // The same bytes read as premultiplied include colours larger than their alpha, such as 255
  // under alpha 0. Both ways of deciding must agree on those too.
  expectSameDecisions(PixelLayout::PremultipliedRGBA8, px);

  // Every red and green level with blue and alpha at their borders.
  px.clear();
  // 6 * 6 borders times 65536 red and green pairs make 2,359,296 pixels.
  for (uint8_t b : edges) {
    for (uint8_t a : edges) {
      for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) px.insert(px.end(), {uint8_t(r), uint8_t(g), b, a});
      }
    }
  }
  expectSameDecisions(PixelLayout::RGBA8, px);
  px.clear();
  for (uint8_t b : edges) {
    for (int r = 0; r < 256; ++r) {
      for (int g = 0; g < 256; ++g) px.insert(px.end(), {uint8_t(r), uint8_t(g), b});
    }
  }
  expectSameDecisions(PixelLayout::RGB8, px);
  px.clear();
  // Cyan and black run through every level while magenta and yellow sit at opposite borders:
  // magenta 1 goes with yellow 254.
  for (uint8_t m : edges) {
    for (int c = 0; c < 256; ++c) {
      for (int k = 0; k < 256; ++k)
        px.insert(px.end(), {uint8_t(c), m, uint8_t(255 - m), uint8_t(k)});
    }
  }
  expectSameDecisions(PixelLayout::InkCMYK8, px);

  // Random colours in every layout, 16-bit ones included; 16-bit samples also near the border.
  for (PixelLayout layout :
       {PixelLayout::RGB8, PixelLayout::RGBA8, PixelLayout::PremultipliedRGBA8, PixelLayout::Gray16,
        PixelLayout::GrayAlpha16, PixelLayout::RGB16, PixelLayout::RGBA16, PixelLayout::InkCMYK8}) {
    px.clear();
    const std::size_t step = pictures::BytesPerPixel(layout);
    for (int i = 0; i < 50000; ++i) {
      for (std::size_t k = 0; k < step; ++k) {
        // True for the 16-bit layouts of the list above, which are found by excluding the 8-bit
        // ones by name. An 8-bit layout with several bytes per pixel that is added to the list
        // must be excluded here as well.
        const bool wide =
            step >= 2 && layout != PixelLayout::RGB8 && layout != PixelLayout::RGBA8 &&
            layout != PixelLayout::PremultipliedRGBA8 && layout != PixelLayout::InkCMYK8;
        // Even offsets hold the high byte. About half of them are forced to 0x7F or 0x80 with a
        // random low byte, so many samples fall in 0x7F00 to 0x80FF, where purely random ones
        // seldom would.
        if (wide && k % 2 == 0 && random() % 2) {
          px.push_back(random() % 2 ? 0x7F : 0x80);  // high byte next to the border
        } else {
          px.push_back(static_cast<uint8_t>(random()));
        }
      }
    }
    expectSameDecisions(layout, px);
  }
}

TEST(ThresholdRow, PaletteEntries) {
  const uint8_t rgba[] = {0,   0, 0,   255, 255, 255, 255, 255, 255, 255,
                          255, 0, 127, 127, 127, 255, 128, 128, 128, 255};
  bool black[5];
  // The 5 counts entries of four bytes, not bytes, and one bool is written for each. Entry 2 is
  // white with alpha 0, which premultiplies to all zeros and so lands on black.
  pictures::ThresholdPalette(rgba, 5, black);
  EXPECT_TRUE(black[0]);
  EXPECT_FALSE(black[1]);
  EXPECT_TRUE(black[2]);  // a transparent entry prints
  EXPECT_TRUE(black[3]);
  EXPECT_FALSE(black[4]);
}

}  // namespace

// Dithering: the method names, the dot density of a grey gradient in every picture format, and
// transparent areas printing white only when dithering.
#include "pictures/dither.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_writers.h"
#include "pictures/decode.h"
#include "support/gfa_decode.h"
#include "zpl/image_label.h"

namespace {

using namespace picture_writers;
using pictures::Dither;

constexpr int kWidth = 256;  // one column per grey level, 0 at the left
constexpr int kHeight = 64;

std::vector<uint8_t> gradientGrey() {
  std::vector<uint8_t> grey(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) grey[y * kWidth + x] = static_cast<uint8_t>(x);
  return grey;
}

std::string gradientPNG(bool interlaced) {
  PngOptions o;
  o.width = kWidth;
  o.height = kHeight;
  o.colorType = PNG_COLOR_TYPE_GRAY;
  o.interlaced = interlaced;
  o.rows = gradientGrey();
  return WritePNG(o);
}

std::string gradientGIF() {
  GifOptions o;
  o.screenWidth = o.width = kWidth;
  o.screenHeight = o.height = kHeight;
  for (int i = 0; i < 256; ++i) {
    auto v = static_cast<GifByteType>(i);
    o.colors.push_back({v, v, v});
  }
  o.indices = gradientGrey();
  return WriteGIF(o);
}

std::string gradientJPEG() {
  JpegOptions o;
  o.width = kWidth;
  o.height = kHeight;
  o.components = 1;
  o.colorSpace = JCS_GRAYSCALE;
  o.pixels = gradientGrey();
  return WriteJPEG(o);
}

std::string gradientBMP() {
  std::vector<uint8_t> bgr;
  for (uint8_t v : gradientGrey()) bgr.insert(bgr.end(), {v, v, v});
  return WriteBMP(kWidth, kHeight, bgr);
}

std::string gradientTIFF() {
  TiffOptions o;
  o.width = kWidth;
  o.height = kHeight;
  o.samplesPerPixel = 1;
  o.photometric = PHOTOMETRIC_MINISBLACK;
  o.rows = gradientGrey();
  return WriteTIFF(o);
}

// The picture as the printer gets it: the image label's ^GFA field, decoded independently.
gfa::Graphic printed(const std::string& picture, Dither dither) {
  zpl::ImageLabel label = zpl::NewImageLabel(picture, 4, 6, 200, dither);
  EXPECT_TRUE(label.HasImage());
  label.FitImage();
  label.StartingPosition = {0, 0};
  auto labels = gfa::ParseLabels(label.ZPL());
  EXPECT_TRUE(labels.has_value()) << labels.error();
  if (!labels || labels->empty()) return {};
  return labels->front().graphic;
}

// The share of black dots in columns [from, to) of the picture.
double density(const gfa::Graphic& g, int from, int to) {
  int black = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = from; x < to; ++x) black += g.Black(x, y) ? 1 : 0;
  return static_cast<double>(black) / ((to - from) * kHeight);
}

TEST(ParseDither, KnowsExactlyTheThreeNames) {
  EXPECT_EQ(pictures::ParseDither("none"), Dither::None);
  EXPECT_EQ(pictures::ParseDither("floyd-steinberg"), Dither::FloydSteinberg);
  EXPECT_EQ(pictures::ParseDither("ordered"), Dither::Ordered);
  for (const char* other : {"", "Ordered", "floyd", "floyd_steinberg", " none", "atkinson"}) {
    EXPECT_EQ(pictures::ParseDither(other), std::nullopt) << other;
  }
}

TEST(Dither, GreyGradientPrintsWithTheDensityOfItsGrey) {
  const std::string png = gradientPNG(false);
  // Eight bands of 32 grey levels; the band from level a to a + 31 should be black at about
  // 1 - (a + 15.5) / 255 of its dots.
  for (Dither method : {Dither::FloydSteinberg, Dither::Ordered}) {
    SCOPED_TRACE(static_cast<int>(method));
    gfa::Graphic g = printed(png, method);
    ASSERT_GE(g.height, kHeight);
    for (int band = 0; band < 8; ++band) {
      const double want = 1.0 - (band * 32 + 15.5) / 255.0;
      EXPECT_NEAR(density(g, band * 32, band * 32 + 32), want, 0.03) << "band " << band;
    }
    // The ends stay solid: level 0 is all black, level 255 all white.
    EXPECT_EQ(density(g, 0, 1), 1.0);
    EXPECT_EQ(density(g, 255, 256), 0.0);
  }
  // Without dithering the black/white rule splits the gradient at mid-grey.
  gfa::Graphic plain = printed(png, Dither::None);
  EXPECT_EQ(density(plain, 0, 128), 1.0);
  EXPECT_EQ(density(plain, 128, 256), 0.0);
}

TEST(Dither, EveryFormatGivesTheSameGreyLevels) {
  struct Case {
    const char* format;
    std::string picture;
  };
  const Case cases[] = {
      {"PNG", gradientPNG(false)}, {"interlaced PNG", gradientPNG(true)},
      {"GIF", gradientGIF()},      {"JPEG", gradientJPEG()},
      {"BMP", gradientBMP()},      {"TIFF", gradientTIFF()},
  };
  const gfa::Graphic reference = printed(gradientPNG(false), Dither::Ordered);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    gfa::Graphic g = printed(c.picture, Dither::Ordered);
    ASSERT_EQ(g.rows.size(), reference.rows.size());
    // JPEG may shift a level by one here and there; the others decode the levels exactly.
    int differing = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) differing += g.Black(x, y) != reference.Black(x, y);
    if (std::string(c.format) == "JPEG") {
      EXPECT_LT(differing, kWidth * kHeight / 50);
    } else {
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST(Dither, TransparentPixelsPrintWhiteOnlyWhenDithering) {
  // Left half fully transparent (its colour black), right half opaque black.
  PngOptions o;
  o.width = 64;
  o.height = 16;
  o.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x)
      o.rows.insert(o.rows.end(), {0, 0, 0, static_cast<uint8_t>(x < 32 ? 0 : 255)});
  const std::string png = WritePNG(o);
  // A black GIF frame that covers only the right half: the left half is not drawn at all.
  GifOptions gif;
  gif.screenWidth = 64;
  gif.screenHeight = 16;
  gif.left = 32;
  gif.width = 32;
  gif.height = 16;
  gif.colors = {{0, 0, 0}, {255, 255, 255}};
  gif.indices.assign(32 * 16, 0);

  for (const std::string& picture : {png, WriteGIF(gif)}) {
    for (Dither method : {Dither::FloydSteinberg, Dither::Ordered}) {
      auto bitmap = pictures::DecodePicture(picture, method);
      ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
      ASSERT_EQ(bitmap->Width(), 64);
      int leftBlack = 0, rightBlack = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) (x < 32 ? leftBlack : rightBlack) += bitmap->Black(x, y);
      EXPECT_EQ(leftBlack, 0);
      EXPECT_EQ(rightBlack, 32 * 16);
    }
    // The black/white rule, unchanged: transparent is black.
    auto plain = pictures::DecodePicture(picture);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->Black(0, 0));
  }
}

}  // namespace

// Image labels: label sizes, the fit/rotate/stretch/centre rules, the ZPL text, and a picture
// that cannot be decoded.
#include "zpl/image_label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "pictures/picture_writers.h"
#include "support/gfa_decode.h"
#include "support/log_capture.h"
#include "zpl/graphic_field.h"

namespace {

using namespace picture_writers;

// A grey PNG from rows of "1"/"0" (1 = black).
std::string pngFromRows(const std::vector<std::string>& rows) {
  PngOptions o;
  o.width = static_cast<int>(rows[0].size());
  o.height = static_cast<int>(rows.size());
  o.colorType = PNG_COLOR_TYPE_GRAY;
  o.bitDepth = 8;
  for (const auto& row : rows) {
    for (char c : row) o.rows.push_back(c == '1' ? 0 : 255);
  }
  return WritePNG(o);
}

// A label holding a w x h bitmap where pixel(x, y) says which pixels are black.
zpl::ImageLabel labelWith(int w, int h, int labelWidth, int labelHeight,
                          const std::function<bool(int, int)>& pixel = nullptr) {
  auto bitmap = std::make_shared<pictures::Bitmap>(w, h);
  if (pixel) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) bitmap->SetBlack(x, y, pixel(x, y));
    }
  }
  zpl::ImageLabel label;
  label.Image = std::make_shared<pictures::Converted>(bitmap);
  label.Width = labelWidth;
  label.Height = labelHeight;
  return label;
}

std::pair<int, int> sizeOf(const zpl::ImageLabel& label) {
  const auto b = label.Image->Bounds();
  return {b.MaxX, b.MaxY};
}

using testsupport::LogCapture;

const std::vector<std::string> kFiveRows = {"101010101010", "101010101010", "000000000000",
                                            "000000000000", "111111111111"};

TEST(ImageLabel, ExampleLabelText) {
  LogCapture log;
  zpl::ImageLabel label = zpl::NewImageLabel(pngFromRows(kFiveRows), 0, 0, 0);
  ASSERT_TRUE(label.HasImage());
  EXPECT_EQ(label.Width, 800);
  EXPECT_EQ(label.Height, 1200);
  EXPECT_EQ(label.StartingPosition, (zpl::Position{0, 0}));
  label.FitImage();
  EXPECT_EQ(sizeOf(label), std::make_pair(12, 5));
  label.CenterImage();
  EXPECT_EQ(label.StartingPosition, (zpl::Position{394, 598}));
  EXPECT_EQ(label.ZPL(), "^XA\n^FO394,598\n^GFA,10,10,2,IA,:,:IF,\n^FS\n^XZ\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ImageLabel, StartingPointFromTheCaller) {
  zpl::ImageLabel label = zpl::NewImageLabel(pngFromRows(kFiveRows), 0, 0, 0);
  label.FitImage();
  label.StartingPosition = {10, 20};
  EXPECT_EQ(label.ZPL(), "^XA\n^FO10,20\n^GFA,10,10,2,IA,:,:IF,\n^FS\n^XZ\n");
}

TEST(ImageLabel, LabelSizeInDots) {
  struct Case {
    double width, height;
    int dpi, dotsWide, dotsHigh;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 0, 0, 800, 1200},
      {3, 0, 0, 800, 1200},
      {0, 3, 300, 1200, 1800},
      {4, 6, 203, 812, 1218},
      {2.25, 1.25, 203, 456, 253},
      {2, 1, 200, 400, 200},
      {-1.5, 2, 200, -300, 400},
      {4, 6, -100, -400, -600},
      // Absurd form values stay within the int range.
      {1e300, 6, 200, std::numeric_limits<int>::max(), 1200},
      {-1e300, 6, 200, std::numeric_limits<int>::min(), 1200},
      {nan, 6, 200, 0, 1200},
  };
  const std::string png = pngFromRows({"1"});
  for (const auto& c : cases) {
    const zpl::ImageLabel label = zpl::NewImageLabel(png, c.width, c.height, c.dpi);
    EXPECT_EQ(label.Width, c.dotsWide) << c.width << " x " << c.height << " @ " << c.dpi;
    EXPECT_EQ(label.Height, c.dotsHigh) << c.width << " x " << c.height << " @ " << c.dpi;
  }
}

TEST(ImageLabel, UndecodableUpload) {
  LogCapture log;
  for (const std::string& data : {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), std::string("<html>"),
                                  std::string("\x89PNG\r\n\x1A\n broken", 15)}) {
    zpl::ImageLabel label = zpl::NewImageLabel(data, 4, 6, 203);
    EXPECT_FALSE(label.HasImage());
    EXPECT_EQ(label.Width, 0);
    EXPECT_EQ(label.Height, 0);
    EXPECT_EQ(label.StartingPosition, (zpl::Position{0, 0}));
    EXPECT_EQ(label.ZPL(), "");
    label.FitImage();  // harmless without a picture
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>(3, "Unable to decode uploaded image"));
}

TEST(ImageLabel, FitRotateStretchAndCentre) {
  struct Case {
    const char* what;
    int w, h, labelWidth, labelHeight;
    int fittedWidth, fittedHeight, x, y;
  };
  const Case cases[] = {
      {"fits as it is", 12, 5, 800, 1200, 12, 5, 394, 598},
      {"exactly as wide as the label: turned", 800, 500, 800, 1200, 500, 800, 150, 200},
      {"exactly as tall, portrait: stretched", 700, 1200, 800, 1200, 800, 1200, 0, 0},
      {"landscape turned and kept", 1000, 700, 800, 1200, 700, 1000, 50, 100},
      {"square stretched, not turned", 1500, 1500, 800, 1200, 800, 1200, 0, 0},
      {"landscape turned then stretched", 2000, 1000, 800, 1200, 800, 1200, 0, 0},
      {"larger than a small label", 1000, 800, 400, 200, 800, 1200, -200, -500},
      {"odd height", 10, 5, 800, 1200, 10, 5, 395, 598},
      {"odd sizes round toward zero", 7, 7, 801, 1201, 7, 7, 397, 597},
  };
  for (const auto& c : cases) {
    zpl::ImageLabel label = labelWith(c.w, c.h, c.labelWidth, c.labelHeight);
    label.FitImage();
    EXPECT_EQ(sizeOf(label), std::make_pair(c.fittedWidth, c.fittedHeight)) << c.what;
    label.CenterImage();
    EXPECT_EQ(label.StartingPosition, (zpl::Position{c.x, c.y})) << c.what;
  }
  zpl::ImageLabel small = labelWith(1000, 800, 400, 200);
  small.FitImage();
  small.CenterImage();
  EXPECT_TRUE(small.ZPL().starts_with("^XA\n^FO-200,-500\n^GFA,120000,120000,100,")) << small.ZPL();
}

// Contain: the largest whole-dot size with the picture's proportions inside the label, never
// turned; the limiting side is the label's, the other rounded down.
TEST(ImageLabel, ContainKeepsProportionsInWholeDots) {
  struct Case {
    const char* what;
    int w, h, labelWidth, labelHeight;
    int width, height, x, y;
  };
  const Case cases[] = {
      {"wide picture: width limits", 1600, 400, 800, 1200, 800, 200, 0, 500},
      {"tall picture: height limits", 300, 2400, 800, 1200, 150, 1200, 325, 0},
      {"small picture grows", 12, 5, 800, 1200, 800, 333, 0, 434},
      {"square on a square label", 50, 50, 406, 406, 406, 406, 0, 0},
      {"as large as the label already", 800, 1200, 800, 1200, 800, 1200, 0, 0},
      {"landscape on a landscape label", 1000, 700, 1218, 812, 1160, 812, 29, 0},
      // 812 * 7 / 3 = 1894.67: rounded down to stay inside the label.
      {"thirds round down", 3, 7, 812, 2000, 812, 1894, 0, 53},
      {"a line keeps one dot", 10000, 1, 800, 1200, 800, 1, 0, 600},
      {"equal ratios: both sides exact", 400, 600, 800, 1200, 800, 1200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zpl::ImageLabel label = labelWith(c.w, c.h, c.labelWidth, c.labelHeight);
    ASSERT_TRUE(label.ContainImage().has_value());
    EXPECT_EQ(sizeOf(label), std::make_pair(c.width, c.height));
    EXPECT_LE(c.width, c.labelWidth);
    EXPECT_LE(c.height, c.labelHeight);
    label.CenterImage();
    EXPECT_EQ(label.StartingPosition, (zpl::Position{c.x, c.y}));
  }

  // The pixels are the nearest ones: a 2 x 1 picture, left black, grown to 800 x 400.
  zpl::ImageLabel halves = labelWith(2, 1, 800, 1200, [](int x, int) { return x == 0; });
  ASSERT_TRUE(halves.ContainImage().has_value());
  ASSERT_EQ(sizeOf(halves), std::make_pair(800, 400));
  for (int y : {0, 399}) {
    EXPECT_EQ(halves.Image->At(0, y), pictures::kBlack);
    EXPECT_EQ(halves.Image->At(399, y), pictures::kBlack);
    EXPECT_EQ(halves.Image->At(400, y), pictures::kWhite);
    EXPECT_EQ(halves.Image->At(799, y), pictures::kWhite);
  }
}

TEST(ImageLabel, ContainRefusesLabelsWithoutSizeOrBeyondThePictureLimits) {
  struct Case {
    const char* what;
    int w, h, labelWidth, labelHeight;
  };
  const Case cases[] = {
      {"no width", 10, 10, 0, 1200},
      {"negative height", 10, 10, 800, -5},
      {"a side past the limit", 10, 10, 70000, 70000},
      {"too many dots", 10, 10, 20000, 20000},
      {"a huge label from absurd inches", 1, 1, std::numeric_limits<int>::max(),
       std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zpl::ImageLabel label = labelWith(c.w, c.h, c.labelWidth, c.labelHeight);
    auto contained = label.ContainImage();
    ASSERT_FALSE(contained.has_value());
    EXPECT_NE(contained.error(), "");
    EXPECT_EQ(sizeOf(label), std::make_pair(c.w, c.h)) << "the picture is left as it was";
  }
  // At the limit it still scales: 10,000 x 10,000 dots is exactly 100 megapixels.
  zpl::ImageLabel atLimit = labelWith(1, 1, 10000, 10000);
  EXPECT_TRUE(atLimit.ContainImage().has_value());
  EXPECT_EQ(sizeOf(atLimit), std::make_pair(10000, 10000));
}

TEST(ImageLabel, QuarterTurnCounterClockwise) {
  // Random pictures of sizes around whole bytes; the turned picture's pixel (x, y) is the old
  // pixel (w - 1 - y, x). The label is just large enough for the turned picture.
  std::mt19937 random(31);
  const std::pair<int, int> sizes[] = {{9, 8}, {16, 9}, {37, 21}, {64, 63}, {65, 1}, {130, 17}};
  for (const auto& [w, h] : sizes) {
    std::vector<bool> pixels(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = random() % 2;
    auto pattern = [&](int x, int y) { return pixels[static_cast<std::size_t>(y) * w + x]; };
    zpl::ImageLabel label = labelWith(w, h, h + 1, w + 1, pattern);
    label.FitImage();
    ASSERT_EQ(sizeOf(label), std::make_pair(h, w));
    for (int y = 0; y < w; ++y) {
      for (int x = 0; x < h; ++x) {
        ASSERT_EQ(label.Image->At(x, y),
                  pattern(w - 1 - y, x) ? pictures::kBlack : pictures::kWhite)
            << w << "x" << h << " at " << x << "," << y;
      }
    }
    // Padding bits of the turned rows stay white.
    const auto* bitmap = pictures::AsBitmap(*label.Image);
    ASSERT_NE(bitmap, nullptr);
    if (h % 8) {
      for (int y = 0; y < w; ++y) {
        ASSERT_EQ(bitmap->Row(y)[bitmap->BytesPerRow() - 1] & (0xFF >> (h % 8)), 0);
      }
    }
  }
}

TEST(ImageLabel, StretchPicksNearestPixels) {
  // 1600 x 2400 source, one black column and one black row: with a scale of 2 the target pixel
  // x reads source column floor(((x + 0.5) * 2 - 0.5) + 0.5) = 2x + 1, so column 1001 lands on
  // x = 500 and column 1000 on no target column at all.
  {
    zpl::ImageLabel label =
        labelWith(1600, 2400, 800, 1200, [](int x, int y) { return x == 1001 || y == 7; });
    label.FitImage();
    ASSERT_EQ(sizeOf(label), std::make_pair(800, 1200));
    for (int x = 0; x < 800; ++x)
      EXPECT_EQ(label.Image->At(x, 0) == pictures::kBlack, x == 500) << x;
    for (int y = 0; y < 1200; ++y)
      EXPECT_EQ(label.Image->At(0, y) == pictures::kBlack, y == 3) << y;
  }
  {
    // 1000 wide: scale 1.25, x = 0 reads floor(0.625) = 0, x = 1 reads floor(1.875) = 1, x = 2
    // reads floor(3.125) = 3 (column 2 is read by nobody) and x = 799 reads floor(999.375) = 999.
    zpl::ImageLabel label =
        labelWith(1000, 1300, 800, 1200, [](int x, int) { return x <= 2 || x == 999; });
    label.FitImage();
    std::vector<int> black;
    for (int x = 0; x < 800; ++x) {
      if (label.Image->At(x, 600) == pictures::kBlack) black.push_back(x);
    }
    EXPECT_EQ(black, (std::vector<int>{0, 1, 799}));
  }
  {
    // A 3000 x 3 strip is turned to 3 x 3000, still too tall, and stretched to 800 x 1200.
    zpl::ImageLabel label = labelWith(3000, 3, 800, 1200, [](int x, int) { return x < 1000; });
    label.FitImage();
    ASSERT_EQ(sizeOf(label), std::make_pair(800, 1200));
    // Turned, old column c is row 2999 - c, so rows >= 2000 are black; every row is uniform.
    const auto graphic = gfa::DecodeData(zpl::EncodeImage(*label.Image), 100);
    ASSERT_TRUE(graphic.has_value());
    for (int y : {0, 799, 800, 1199}) {
      const bool black = std::floor(((y + 0.5) * 2.5 - 0.5) + 0.5) >= 2000;
      EXPECT_EQ(graphic->Black(0, y), black) << y;
      EXPECT_EQ(graphic->Black(799, y), black) << y;
    }
  }
}

// Random pictures stretched to 800 x 1200: every target pixel is the source pixel the nearest
// rule names, whether the picture grows, shrinks a little (a photo), shrinks so much that a
// target byte's pixels lie far apart, or is turned first, and whatever its width's remainder by
// 8 leaves as padding.
TEST(ImageLabel, StretchMatchesNearestRuleOnRandomPictures) {
  std::mt19937 random(31);
  const std::pair<int, int> sizes[] = {{1200, 1800}, {1201, 1803}, {807, 1300}, {300, 1250},
                                       {6401, 6500}, {9000, 9001}, {2001, 1000}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    auto source = std::make_shared<pictures::Bitmap>(w, h);
    // Runs of white, black and mixed bytes, as in a thresholded photo.
    for (int y = 0; y < h; ++y) {
      uint8_t* row = source->Row(y);
      for (std::size_t i = 0; i < source->BytesPerRow();) {
        const std::size_t run = 1 + random() % 12;
        const unsigned kind = random() % 3;
        for (std::size_t k = 0; k < run && i < source->BytesPerRow(); ++k, ++i) {
          row[i] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<uint8_t>(random());
        }
      }
      if (w % 8 != 0) row[source->BytesPerRow() - 1] &= static_cast<uint8_t>(0xFF << (8 - w % 8));
    }
    zpl::ImageLabel label;
    label.Image = std::make_shared<pictures::Converted>(source);
    label.Width = 800;
    label.Height = 1200;
    label.FitImage();
    ASSERT_EQ(sizeOf(label), std::make_pair(800, 1200));
    const auto* bitmap = pictures::AsBitmap(*label.Image);
    ASSERT_NE(bitmap, nullptr);
    // A landscape picture is turned first: the turned pixel (x, y) is the source's (w - 1 - y, x).
    const bool turned = w > h;
    const int tw = turned ? h : w, th = turned ? w : h;
    auto turnedBlack = [&](int x, int y) {
      return turned ? source->Black(w - 1 - y, x) : source->Black(x, y);
    };
    auto nearest = [](int i, int from, int to) {
      const double t = ((i + 0.5) * (static_cast<double>(from) / to) - 0.5) + 0.5;
      return std::min(static_cast<int>(std::floor(t)), from - 1);
    };
    int mismatches = 0;
    for (int y = 0; y < 1200; ++y) {
      const int sy = nearest(y, th, 1200);
      for (int x = 0; x < 800; ++x) {
        if (bitmap->Black(x, y) != turnedBlack(nearest(x, tw, 800), sy) && ++mismatches <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ImageLabel, ZplOfEmptyAndTallPictures) {
  zpl::ImageLabel empty = labelWith(12, 0, 800, 1200);
  EXPECT_EQ(zpl::EncodeImage(*empty.Image), "");
  EXPECT_EQ(empty.ZPL(), "^XA\n^FO0,0\n^GFA,0,0,2,\n^FS\n^XZ\n");
  zpl::ImageLabel one = labelWith(1, 3, 800, 1200, [](int, int y) { return y == 1; });
  EXPECT_EQ(one.ZPL(), "^XA\n^FO0,0\n^GFA,3,3,1,,8,,\n^FS\n^XZ\n");
}

// Pictures from every decoder print as their black pixels, end to end.
TEST(ImageLabel, DecodedPictureRoundTrip) {
  const std::vector<std::string> rows = {"1100101", "0000000", "1111111", "1111111", "0010000"};
  zpl::ImageLabel label = zpl::NewImageLabel(pngFromRows(rows), 1, 1, 100);
  label.FitImage();
  label.CenterImage();
  const auto labels = gfa::ParseLabels(label.ZPL());
  ASSERT_TRUE(labels.has_value()) << labels.error();
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ((*labels)[0].x, 47);
  EXPECT_EQ((*labels)[0].y, 48);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_EQ((*labels)[0].graphic.Black(x, y), rows[y][x] == '1');
  }
}

}  // namespace

// Picture decoding: pictures of every format, written in the test with the same libraries, decode
// to the black/white pixels of the 16-bit rule; damaged and oversized pictures fail cleanly.
#include "pictures/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pictures/picture_writers.h"
#include "pictures/threshold.h"

namespace {

using namespace picture_writers;
using pictures::Color;
using pictures::PixelLayout;

// Expects `data` to decode to a width x height bitmap whose black pixels are exactly those where
// reference(x, y) is black under the 16-bit rule.
void expectDecodes(const std::string& what, const std::string& data, int width, int height,
                   const std::function<Color(int, int)>& reference) {
  // An ASSERT that fails here leaves only this helper, not the calling test, so a loop over many
  // pictures goes on to the next one. The size checks must come before the pixel loop, which reads
  // the bitmap with the expected width and height.
  auto decoded = pictures::DecodePicture(data);
  ASSERT_TRUE(decoded.has_value()) << what << ": " << decoded.error();
  ASSERT_EQ(decoded->Width(), width) << what;
  ASSERT_EQ(decoded->Height(), height) << what;
  // Counts mismatches for this picture. The count rises only when the colours differ, so the first
  // five wrong pixels are reported and a fully wrong picture does not flood the log.
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (decoded->Black(x, y) != pictures::IsBlack(reference(x, y)) && ++wrong <= 5) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y;
      }
    }
  }
}

// Multiplying by 257 repeats the byte in both halves of 16 bits, so 0 stays 0, 128 becomes 32896
// and 255 becomes exactly 65535. The last member is full alpha; a plain Color{} stands for a
// transparent pixel in the references below.
Color grey8(int v) {
  return Color{uint16_t(v * 257), uint16_t(v * 257), uint16_t(v * 257), 0xFFFF};
}

// ---- PNG --------------------------------------------------------------------------------------

struct PngCase {
  std::string what;
  PngOptions options;
  // Gets the options as an argument instead of capturing them, so it reads the rows held by the
  // case itself and stays valid when the case is copied into the vector.
  std::function<Color(const PngOptions&, int, int)> reference;
};

// Rows are packed without gaps and each starts on a whole byte. The references and pngOf share
// this one formula, so they agree on where row y begins.
std::size_t rowBytesOf(const PngOptions& o) {
  // Palette pictures reach the last branch: one index per pixel counts as one channel.
  const int channels = o.colorType == PNG_COLOR_TYPE_GRAY         ? 1
                       : o.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : o.colorType == PNG_COLOR_TYPE_RGB        ? 3
                       : o.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                  : 1;
  // Rounds up to whole bytes: 13 grey pixels of 1 bit give (13 + 7) / 8 = 2 bytes, and 23 pixels
  // of 4 bits give (92 + 7) / 8 = 12.
  return (static_cast<std::size_t>(o.width) * channels * o.bitDepth + 7) / 8;
}

// The sample of a low-bit-depth pixel (grey or palette index).
int lowSample(const PngOptions& o, int x, int y) {
  // The leftmost pixel sits in the highest bits of a byte. With 2 bits per pixel and x = 5, bit is
  // 10, so the sample is in byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
  const uint8_t* row = o.rows.data() + y * rowBytesOf(o);
  const int bit = x * o.bitDepth;
  return (row[bit / 8] >> (8 - o.bitDepth - bit % 8)) & ((1 << o.bitDepth) - 1);
}

// Reference colour when the row bytes are exactly `layout` pixels.
std::function<Color(const PngOptions&, int, int)> asLayout(PixelLayout layout) {
  // Captures the layout by value because the returned function outlives this call. It fits only
  // pixels of whole bytes; depths 1, 2 and 4 go through lowSample.
  return [layout](const PngOptions& o, int x, int y) {
    return pictures::ColorOf(
        layout, o.rows.data() + y * rowBytesOf(o) + x * pictures::BytesPerPixel(layout));
  };
}

Color paletteColor(const PngOptions& o, int index) {
  // Must come before the palette is indexed, since the 8-bit palette case holds indices beyond its
  // 100 entries.
  if (index >= static_cast<int>(o.palette.size())) return pictures::kBlack;
  // The alpha list may be shorter than the palette, and entries it does not reach are opaque.
  const uint8_t a = index < static_cast<int>(o.paletteAlpha.size()) ? o.paletteAlpha[index] : 255;
  const uint8_t rgba[] = {o.palette[index].red, o.palette[index].green, o.palette[index].blue, a};
  return pictures::ColorOf(PixelLayout::RGBA8, rgba);
}

// Takes the generator by reference, so successive calls continue one fixed sequence. Runs are
// repeatable, but a call inserted between others changes the bytes of the pictures that follow.
PngOptions pngOf(int width, int height, int colorType, int depth, std::mt19937& random,
                 bool interlaced = false) {
  PngOptions o;
  o.width = width;
  o.height = height;
  o.colorType = colorType;
  o.bitDepth = depth;
  o.interlaced = interlaced;
  // Needs width, colour type and depth already set, because rowBytesOf reads them.
  o.rows.resize(rowBytesOf(o) * height);
  for (auto& b : o.rows) b = static_cast<uint8_t>(random());
  return o;
}

std::vector<png_color> greys(int count) {
  std::vector<png_color> colors;
  for (int i = 0; i < count; ++i) {
    // Spreads the levels evenly from 0 to 255: a count of 4 gives 0, 85, 170, 255. The max keeps a
    // count of 1 from dividing by zero.
    const auto v = static_cast<png_byte>(i * 255 / std::max(count - 1, 1));
    colors.push_back({v, v, v});
  }
  return colors;
}

// Collects the pictures first and checks them in one loop at the end. Each case carries its own
// reference, computed from the raw rows given to the writer and not from the encoded file.
TEST(DecodePNG, EveryColourTypeAndDepth) {
  std::mt19937 random(5);
  std::vector<PngCase> cases;
  for (int depth : {1, 2, 4}) {
    cases.push_back({"grey " + std::to_string(depth) + "-bit",
                     pngOf(13, 5, PNG_COLOR_TYPE_GRAY, depth, random),
                     [](const PngOptions& o, int x, int y) {
                       // Stretches the sample to the full 8-bit range: at 2 bits, sample 2 becomes
                       // 2 * 255 / 3 = 170, and the highest sample becomes 255 at every depth.
                       return grey8(lowSample(o, x, y) * 255 / ((1 << o.bitDepth) - 1));
                     }});
  }
  {
    // Every grey level, so 127 prints and 128 does not.
    PngOptions o = pngOf(16, 16, PNG_COLOR_TYPE_GRAY, 8, random);
    // 16 x 16 pixels of one byte are 256 bytes, so this replaces all the random content.
    for (int i = 0; i < 256; ++i) o.rows[i] = static_cast<uint8_t>(i);
    cases.push_back({"grey 8-bit, all levels", o, asLayout(PixelLayout::Gray8)});
  }
  {
    // White under every alpha.
    PngOptions o = pngOf(16, 16, PNG_COLOR_TYPE_GRAY_ALPHA, 8, random);
    // Two bytes per pixel, grey then alpha: pixel i is white with alpha i.
    for (int i = 0; i < 256; ++i) {
      o.rows[2 * i] = 255;
      o.rows[2 * i + 1] = static_cast<uint8_t>(i);
    }
    cases.push_back({"grey+alpha 8-bit, all alphas", o, asLayout(PixelLayout::GrayAlpha8)});
  }
  cases.push_back({"grey 16-bit", pngOf(11, 7, PNG_COLOR_TYPE_GRAY, 16, random),
                   asLayout(PixelLayout::Gray16)});
  cases.push_back({"grey+alpha 16-bit", pngOf(11, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 16, random),
                   asLayout(PixelLayout::GrayAlpha16)});
  cases.push_back(
      {"RGB 8-bit", pngOf(17, 9, PNG_COLOR_TYPE_RGB, 8, random), asLayout(PixelLayout::RGB8)});
  cases.push_back(
      {"RGB 16-bit", pngOf(17, 9, PNG_COLOR_TYPE_RGB, 16, random), asLayout(PixelLayout::RGB16)});
  cases.push_back({"RGBA 8-bit", pngOf(17, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, random),
                   asLayout(PixelLayout::RGBA8)});
  cases.push_back({"RGBA 16-bit", pngOf(17, 9, PNG_COLOR_TYPE_RGB_ALPHA, 16, random),
                   asLayout(PixelLayout::RGBA16)});
  // 19 and 13 are not multiples of 8, the size of the interlacing pattern, so the passes end in
  // incomplete pattern blocks at the right and bottom.
  cases.push_back({"RGB 8-bit interlaced", pngOf(19, 13, PNG_COLOR_TYPE_RGB, 8, random, true),
                   asLayout(PixelLayout::RGB8)});
  cases.push_back({"RGBA 16-bit interlaced",
                   pngOf(9, 10, PNG_COLOR_TYPE_RGB_ALPHA, 16, random, true),
                   asLayout(PixelLayout::RGBA16)});
  // With a single pixel only the first interlacing pass holds data and the other six are empty.
  cases.push_back({"1x1 interlaced", pngOf(1, 1, PNG_COLOR_TYPE_GRAY, 8, random, true),
                   asLayout(PixelLayout::Gray8)});
  for (int depth : {1, 2, 4, 8}) {
    for (bool interlaced : {false, true}) {
      PngOptions o = pngOf(23, 9, PNG_COLOR_TYPE_PALETTE, depth, random, interlaced);
      const int entries = 1 << depth;
      o.palette = greys(std::min(entries, 256));
      // A random red makes the entries differ between channels, so they are no longer plain greys.
      for (auto& c : o.palette) c.red = static_cast<png_byte>(random());
      // tRNS for the first entries: transparent, half, opaque.
      o.paletteAlpha = {0, 128, 127};
      // The alpha list must not be longer than the palette: a 1-bit palette has two entries, so
      // only 0 and 128 remain.
      o.paletteAlpha.resize(std::min<std::size_t>(o.palette.size(), 3));
      if (depth == 8) {
        // Random bytes reach 255, so about three in five pixels (156 of 256 values) point past the
        // 100 entries left here.
        o.palette.resize(100);  // indices past the palette's end print black
        o.allowBadIndices = true;
      }
      cases.push_back(
          {"palette " + std::to_string(depth) + "-bit" + (interlaced ? " interlaced" : ""), o,
           [](const PngOptions& p, int x, int y) {
             const int index = p.bitDepth == 8 ? p.rows[y * rowBytesOf(p) + x] : lowSample(p, x, y);
             return paletteColor(p, index);
           }});
    }
  }
  {
    // A transparent grey: level 200 would be white, transparent it prints.
    PngOptions o = pngOf(16, 4, PNG_COLOR_TYPE_GRAY, 8, random);
    // Both levels are light enough to stay white when opaque, so a black pixel can only come from
    // matching the transparent level.
    for (std::size_t i = 0; i < o.rows.size(); ++i) o.rows[i] = i % 3 == 0 ? 200 : 180;
    o.transparentColor = true;
    o.transparent.gray = 200;
    cases.push_back({"grey with tRNS", o, [](const PngOptions& p, int x, int y) {
                       const int v = p.rows[y * rowBytesOf(p) + x];
                       return v == 200 ? Color{} : grey8(v);
                     }});
  }
  {
    PngOptions o = pngOf(4, 4, PNG_COLOR_TYPE_GRAY, 2, random);
    o.transparentColor = true;
    // The transparent level is given in the picture's own depth: 3 is the highest 2-bit sample,
    // compared before scaling. The reference scales the others by 85, as 255 / 3 = 85.
    o.transparent.gray = 3;
    cases.push_back({"grey 2-bit with tRNS", o, [](const PngOptions& p, int x, int y) {
                       const int v = lowSample(p, x, y);
                       return v == 3 ? Color{} : grey8(v * 85);
                     }});
  }
  {
    PngOptions o = pngOf(8, 4, PNG_COLOR_TYPE_RGB, 8, random);
    // i moves by whole pixels of three bytes, so it is even for every second pixel: 0, 6, 12 are
    // pixels 0, 2, 4. Those become white and match the transparent colour.
    for (std::size_t i = 0; i < o.rows.size(); i += 3) {
      if (i % 2 == 0) o.rows[i] = o.rows[i + 1] = o.rows[i + 2] = 255;
    }
    o.transparentColor = true;
    o.transparent.red = o.transparent.green = o.transparent.blue = 255;
    cases.push_back({"RGB with tRNS", o, [](const PngOptions& p, int x, int y) {
                       const uint8_t* q = p.rows.data() + y * rowBytesOf(p) + 3 * x;
                       // All three channels must match; a pixel that shares only one or two of
                       // them keeps its own colour.
                       if (q[0] == 255 && q[1] == 255 && q[2] == 255) return Color{};
                       return pictures::ColorOf(PixelLayout::RGB8, q);
                     }});
  }
  {
    PngOptions o = pngOf(6, 3, PNG_COLOR_TYPE_GRAY, 16, random);
    // Forces the first pixel to the transparent level, since random 16-bit samples would rarely
    // hit it. Both bytes have to match, so a sample such as 0xFF00 stays opaque.
    o.rows[0] = 0xFF;
    o.rows[1] = 0xFF;
    o.transparentColor = true;
    o.transparent.gray = 0xFFFF;
    cases.push_back({"grey 16-bit with tRNS", o, [](const PngOptions& p, int x, int y) {
                       const uint8_t* q = p.rows.data() + y * rowBytesOf(p) + 2 * x;
                       if (q[0] == 0xFF && q[1] == 0xFF) return Color{};
                       return pictures::ColorOf(PixelLayout::Gray16, q);
                     }});
  }

  for (auto& c : cases) {
    // Low-depth rows: the writer keeps whatever padding bits the random bytes had; harmless.
    const std::string png = WritePNG(c.options);
    // The lambda holds references to the loop's case, which is fine because it is called only
    // while expectDecodes runs.
    expectDecodes(c.what, png, c.options.width, c.options.height,
                  [&](int x, int y) { return c.reference(c.options, x, y); });
  }
}

// ---- JPEG -------------------------------------------------------------------------------------

// A picture of 16 x 16 blocks; block (bx, by) gets the sample values block(bx, by).
std::vector<uint8_t> blocks(int width, int height, int components,
                            const std::function<std::vector<uint8_t>(int, int)>& block) {
  // The callback runs once per pixel, not per block, and must return at least `components` values,
  // because that many are copied. Pixel (20, 5) asks for block (1, 0).
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto v = block(x / 16, y / 16);
      pixels.insert(pixels.end(), v.begin(), v.begin() + components);
    }
  }
  return pixels;
}

// Expects black exactly where blackBlock(bx, by) says, looking only at pixels at least 3 away
// from a block edge (lossy coding blurs the edges).
void expectBlocks(const std::string& what, const std::string& data, int width, int height,
                  const std::function<bool(int, int)>& blackBlock) {
  // Stops at the first wrong pixel. The block size of 16 is a multiple of JPEG's 8 x 8 transform,
  // so away from block edges the colours stay close to the input.
  auto decoded = pictures::DecodePicture(data);
  ASSERT_TRUE(decoded.has_value()) << what << ": " << decoded.error();
  ASSERT_EQ(decoded->Width(), width);
  ASSERT_EQ(decoded->Height(), height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Keeps offsets 3 to 12 in both directions, the inner 10 x 10 pixels of each 16 x 16 block.
      if (x % 16 < 3 || x % 16 > 12 || y % 16 < 3 || y % 16 > 12) continue;
      ASSERT_EQ(decoded->Black(x, y), blackBlock(x / 16, y / 16))
          << what << " at " << x << "," << y;
    }
  }
}

TEST(DecodeJPEG, GreyColourAndCMYK) {
  // 4 x 3 whole blocks, enough for each of the five colours and five ink mixes below to appear at
  // least once.
  const int w = 64, h = 48;
  {
    JpegOptions o{.width = w, .height = h, .components = 1, .colorSpace = JCS_GRAYSCALE};
    // Grey levels well away from the border: 40 prints, 215 does not.
    o.pixels = blocks(w, h, 1, [](int bx, int by) {
      return std::vector<uint8_t>{uint8_t((bx + by) % 2 ? 215 : 40)};
    });
    expectBlocks("grey", WriteJPEG(o), w, h, [](int bx, int by) { return (bx + by) % 2 == 0; });
  }
  // Colours: red and dark blue print; yellow, white and light grey do not.
  const std::vector<std::vector<uint8_t>> colours = {
      {255, 0, 0}, {255, 255, 0}, {20, 20, 120}, {255, 255, 255}, {210, 210, 210}};
  // Goes with `colours` index by index; a colour added there needs its entry here, and the modulus
  // 5 in both lambdas has to follow.
  const bool colourBlack[] = {true, false, true, false, false};
  for (bool progressive : {false, true}) {
    JpegOptions o{.width = w, .height = h, .components = 3, .colorSpace = JCS_RGB};
    o.progressive = progressive;
    o.pixels = blocks(w, h, 3, [&](int bx, int by) { return colours[(bx + 2 * by) % 5]; });
    expectBlocks(progressive ? "RGB progressive" : "RGB", WriteJPEG(o), w, h,
                 [&](int bx, int by) { return colourBlack[(bx + 2 * by) % 5]; });
  }
  // CMYK as ink amounts: black ink and magenta+yellow (red) print; cyan, none and a light tint
  // do not. With the Adobe marker the file stores 255 - ink.
  const std::vector<std::vector<uint8_t>> inks = {
      {0, 0, 0, 255}, {0, 255, 255, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}, {30, 30, 30, 30}};
  // Goes with `inks` index by index, again with a modulus of 5 in both lambdas.
  const bool inkBlack[] = {true, true, false, false, false};
  for (bool adobe : {true, false}) {
    JpegOptions o{.width = w, .height = h, .components = 4, .colorSpace = JCS_CMYK};
    o.adobeMarker = adobe;
    o.pixels = blocks(w, h, 4, [&](int bx, int by) {
      // Works on a copy, because the inversion below must not alter the shared table. Pure black
      // ink {0, 0, 0, 255} is then handed over as {255, 255, 255, 0}; without the marker the
      // amounts go in unchanged.
      auto v = inks[(bx + by) % 5];
      if (adobe) {
        for (auto& s : v) s = static_cast<uint8_t>(255 - s);
      }
      return v;
    });
    expectBlocks(adobe ? "CMYK (Adobe, inverted)" : "CMYK (plain)", WriteJPEG(o), w, h,
                 [&](int bx, int by) { return inkBlack[(bx + by) % 5]; });
  }
}

// ---- GIF --------------------------------------------------------------------------------------

std::vector<GifColorType> gifColours() {
  // Four entries, as a GIF colour table holds a power of two. 127 and 128 lie on either side of
  // the black/white limit, so an error of one level shows up.
  return {{0, 0, 0}, {255, 255, 255}, {127, 127, 127}, {128, 128, 128}};
}

TEST(DecodeGIF, FirstFrameWithTransparencyInterlaceAndOffset) {
  std::mt19937 random(11);
  for (bool interlaced : {false, true}) {
    GifOptions o;
    o.screenWidth = o.width = 21;
    o.screenHeight = o.height = 17;
    o.interlaced = interlaced;
    o.colors = gifColours();
    // Without transparency this index would come out white, so handling and ignoring it give
    // opposite pixels.
    o.transparentIndex = 1;  // white, made transparent: prints
    o.secondFrame = true;    // never read
    // Values 0 to 3, so each index has a colour in the table of four.
    for (int i = 0; i < o.width * o.height; ++i) o.indices.push_back(random() % 4);
    const std::string gif = WriteGIF(o);
    expectDecodes(interlaced ? "interlaced" : "plain", gif, o.width, o.height, [&](int x, int y) {
      const int index = o.indices[y * o.width + x];
      // Index 3 is the remaining case and gives 128.
      return index == 1 ? Color{} : grey8(index == 0 ? 0 : index == 2 ? 127 : 128);
    });
  }
  {
    // First frame at (3, 2), 4 x 3, on a 10 x 8 screen: the picture ends at the frame's right and
    // bottom edges, and what the frame does not cover is transparent, so it prints.
    GifOptions o;
    o.screenWidth = 10;
    o.screenHeight = 8;
    o.left = 3;
    o.top = 2;
    o.width = 4;
    o.height = 3;
    o.colors = gifColours();
    o.indices.assign(12, 1);
    // Index 5 of a frame 4 wide is column 1, row 1, which lands at (4, 3) in the picture. A single
    // black pixel off the centre reveals a wrong offset or swapped axes.
    o.indices[5] = 0;
    // The expected size is offset plus frame: 3 + 4 = 7 wide and 2 + 3 = 5 high, not the 10 x 8
    // screen.
    expectDecodes("offset frame", WriteGIF(o), 7, 5, [&](int x, int y) {
      if (x < 3 || y < 2) return Color{};
      return o.indices[(y - 2) * 4 + (x - 3)] == 0 ? pictures::kBlack : pictures::kWhite;
    });
  }
}

// ---- BMP --------------------------------------------------------------------------------------

TEST(DecodeBMP, TrueColourAndPalette) {
  std::mt19937 random(3);
  // BMP rows are padded to a multiple of four bytes, and width 13 needs that in both kinds: 39
  // bytes become 40 at 24 bits, and 13 become 16 at 8 bits.
  const int w = 13, h = 6;
  std::vector<uint8_t> bgr(w * h * 3);
  for (auto& b : bgr) b = static_cast<uint8_t>(random());
  auto reference = [&](int x, int y) {
    const uint8_t* p = bgr.data() + (y * w + x) * 3;
    // The file format stores blue first, so the bytes are swapped into the order ColorOf expects.
    const uint8_t rgb[] = {p[2], p[1], p[0]};
    return pictures::ColorOf(PixelLayout::RGB8, rgb);
  };
  expectDecodes("24-bit bottom-up", WriteBMP(w, h, bgr), w, h, reference);
  // The same reference serves both row orders, since the order of rows in the file must not turn
  // the picture upside down.
  expectDecodes("24-bit top-down", WriteBMP(w, h, bgr, {}, true), w, h, reference);
  std::vector<uint8_t> indices(w * h);
  for (auto& i : indices) i = random() % 4;
  // Three bytes per entry, all greys, so channel order plays no part and the reference can read
  // just the first byte of an entry.
  const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255, 127, 127, 127, 128, 128, 128};
  expectDecodes("8-bit palette", WriteBMP(w, h, indices, palette), w, h,
                [&](int x, int y) { return grey8(palette[indices[y * w + x] * 3]); });
}

// ---- TIFF -------------------------------------------------------------------------------------

TEST(DecodeTIFF, CommonKinds) {
  std::mt19937 random(8);
  const int w = 11, h = 7;
  {
    TiffOptions o{.width = w,
                  .height = h,
                  .samplesPerPixel = 3,
                  .bitsPerSample = 8,
                  .photometric = PHOTOMETRIC_RGB};
    o.rows.resize(w * h * 3);
    for (auto& b : o.rows) b = static_cast<uint8_t>(random());
    // The compression is lossless, so one reference fits both files.
    for (int compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
      o.compression = compression;
      expectDecodes("RGB", WriteTIFF(o), w, h, [&](int x, int y) {
        return pictures::ColorOf(PixelLayout::RGB8, o.rows.data() + (y * w + x) * 3);
      });
    }
  }
  {
    TiffOptions o{.width = w,
                  .height = h,
                  .samplesPerPixel = 1,
                  .bitsPerSample = 8,
                  .photometric = PHOTOMETRIC_MINISBLACK};
    o.rows.resize(w * h);
    for (auto& b : o.rows) b = static_cast<uint8_t>(random());
    expectDecodes("grey", WriteTIFF(o), w, h,
                  [&](int x, int y) { return grey8(o.rows[y * w + x]); });
  }
  {
    // Bilevel, 0 = white.
    TiffOptions o{.width = w,
                  .height = h,
                  .samplesPerPixel = 1,
                  .bitsPerSample = 1,
                  .photometric = PHOTOMETRIC_MINISWHITE};
    // 11 pixels take 2 bytes, and the last 5 bits of each row are random padding that must not
    // affect the picture.
    const std::size_t rowBytes = (w + 7) / 8;
    o.rows.resize(rowBytes * h);
    for (auto& b : o.rows) b = static_cast<uint8_t>(random());
    expectDecodes("bilevel", WriteTIFF(o), w, h, [&](int x, int y) {
      // The leftmost pixel is the highest bit: x = 9 is in byte 1, shifted by 6. With this
      // photometric kind a set bit is black.
      const bool ink = (o.rows[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
      return ink ? pictures::kBlack : pictures::kWhite;
    });
  }
  {
    // Premultiplied alpha: transparent pixels print; opaque ones follow their colour.
    TiffOptions o{.width = w,
                  .height = h,
                  .samplesPerPixel = 4,
                  .bitsPerSample = 8,
                  .photometric = PHOTOMETRIC_RGB};
    o.extraSample = EXTRASAMPLE_ASSOCALPHA;
    o.rows.resize(w * h * 4);
    for (std::size_t i = 0; i < o.rows.size(); i += 4) {
      const bool transparent = random() % 2;
      const uint8_t v = random() % 2 ? 230 : 20;
      // Premultiplied colour cannot exceed its alpha, so a transparent pixel must be 0 in every
      // channel. The opaque levels 230 and 20 lie far from the black/white limit.
      o.rows[i] = o.rows[i + 1] = o.rows[i + 2] = transparent ? 0 : v;
      o.rows[i + 3] = transparent ? 0 : 255;
    }
    expectDecodes("RGBA associated alpha", WriteTIFF(o), w, h, [&](int x, int y) {
      return pictures::ColorOf(PixelLayout::PremultipliedRGBA8, o.rows.data() + (y * w + x) * 4);
    });
  }
}

// ---- damaged, unknown and oversized pictures ---------------------------------------------------

std::string samplePNG() {
  // The generator is local with a fixed seed, so each call returns the same file. The tests that
  // patch single bytes build on that.
  std::mt19937 random(1);
  return WritePNG(pngOf(9, 6, PNG_COLOR_TYPE_RGB, 8, random));
}

std::string sampleGIF() {
  GifOptions o;
  o.screenWidth = o.width = 9;
  o.screenHeight = o.height = 6;
  o.colors = gifColours();
  // 54 is 9 x 6, one index per pixel.
  for (int i = 0; i < 54; ++i) o.indices.push_back(static_cast<uint8_t>(i % 4));
  return WriteGIF(o);
}

std::string sampleJPEG() {
  JpegOptions o{.width = 32, .height = 16, .components = 3, .colorSpace = JCS_RGB};
  o.pixels = blocks(32, 16, 3, [](int bx, int) {
    // Two blocks side by side, with red 0 and 200; bx * 200 still fits a byte because bx is at
    // most 1.
    return std::vector<uint8_t>{uint8_t(bx * 200), 30, 90};
  });
  return WriteJPEG(o);
}

std::string sampleBMP() {
  std::vector<uint8_t> bgr(9 * 6 * 3, 200);
  return WriteBMP(9, 6, bgr);
}

std::string sampleTIFF() {
  TiffOptions o{.width = 9,
                .height = 6,
                .samplesPerPixel = 1,
                .bitsPerSample = 8,
                .photometric = PHOTOMETRIC_MINISBLACK};
  o.rows.assign(54, 90);
  return WriteTIFF(o);
}

TEST(DecodePicture, UnknownAndEmptyData) {
  // The strings with an explicit length hold that exact byte count; for the RIFF header this keeps
  // the zero bytes, where a plain literal would end after "RIFF". "GIF8" and the four PNG bytes
  // are signatures cut short.
  for (const std::string& data :
       {std::string(), std::string("^XA^FDhello^FS^XZ"), std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
        std::string("<html>"), std::string("GIF8"), std::string("\x89PNG", 4)}) {
    EXPECT_FALSE(pictures::DecodePicture(data).has_value()) << data;
  }
}

TEST(DecodePicture, RecognisesLeadingBytes) {
  EXPECT_EQ(pictures::SniffPictureFormat(samplePNG()), pictures::PictureFormat::PNG);
  EXPECT_EQ(pictures::SniffPictureFormat(sampleGIF()), pictures::PictureFormat::GIF);
  EXPECT_EQ(pictures::SniffPictureFormat(sampleJPEG()), pictures::PictureFormat::JPEG);
  EXPECT_EQ(pictures::SniffPictureFormat(sampleBMP()), pictures::PictureFormat::BMP);
  EXPECT_EQ(pictures::SniffPictureFormat(sampleTIFF()), pictures::PictureFormat::TIFF);
  // A bare signature is enough here, as the function looks at leading bytes and does not decode.
  EXPECT_EQ(pictures::SniffPictureFormat("GIF87a"), pictures::PictureFormat::GIF);
  // The big-endian form of the TIFF signature; the length keeps its embedded zero byte.
  EXPECT_EQ(pictures::SniffPictureFormat(std::string("MM\0*", 4)), pictures::PictureFormat::TIFF);
  EXPECT_EQ(pictures::SniffPictureFormat("%PDF-1.4"), pictures::PictureFormat::Unknown);
}

// A file cut short anywhere inside its pixel data fails to decode. Only trailing bytes that
// carry no pixels may go missing: the GIF trailer (1 byte) and the JPEG end marker (2 bytes).
TEST(DecodePicture, TruncatedFilesFail) {
  const std::pair<std::string, std::string> samples[] = {
      {"PNG", samplePNG()}, {"GIF", sampleGIF()},   {"JPEG", sampleJPEG()},
      {"BMP", sampleBMP()}, {"TIFF", sampleTIFF()},
  };
  for (const auto& [name, data] : samples) {
    // Without this check, a sample that never decodes would make every cut below pass.
    ASSERT_TRUE(pictures::DecodePicture(data).has_value()) << name;
    const std::size_t mayLose = name == "GIF" ? 1 : name == "JPEG" ? 2 : 0;
    // Starts with empty data. For a GIF of n bytes the longest cut tried is n - 2, as n - 1 would
    // lose only the trailer; for PNG, BMP and TIFF it is n - 1.
    for (std::size_t cut = 0; cut + mayLose < data.size(); ++cut) {
      EXPECT_FALSE(pictures::DecodePicture(std::string_view(data).substr(0, cut)).has_value())
          << name << " cut to " << cut << " of " << data.size() << " bytes";
    }
  }
}

// A progressive JPEG whose last scan is repeated hundreds of times: every scan is another pass
// over the picture, so the decoder gives up instead of spending minutes on a small upload.
TEST(DecodePicture, EndlessJpegScansRefused) {
  JpegOptions o{.width = 64, .height = 64, .components = 3, .colorSpace = JCS_RGB};
  o.progressive = true;
  o.pixels = blocks(64, 64, 3, [](int bx, int by) {
    return std::vector<uint8_t>{uint8_t(bx * 60), uint8_t(by * 60), 90};
  });
  const std::string jpeg = WriteJPEG(o);
  // Shows that the picture itself is fine, so the refusal below comes from the added scans.
  ASSERT_TRUE(pictures::DecodePicture(jpeg).has_value());
  // FF DA starts a scan and FF D9 ends the file. Inside the coded data an FF byte is followed by a
  // stuffed 00, so neither search can hit picture data.
  const std::size_t lastScan = jpeg.rfind("\xFF\xDA");
  const std::size_t end = jpeg.rfind("\xFF\xD9");
  ASSERT_TRUE(lastScan != std::string::npos && end != std::string::npos && lastScan < end);
  std::string many = jpeg.substr(0, end);
  // Each copy holds the scan's marker, header and data. The end marker is left off first and added
  // back after the loop, so the file is complete and cannot fail merely for being cut short.
  for (int i = 0; i < 300; ++i) many += jpeg.substr(lastScan, end - lastScan);
  many += "\xFF\xD9";
  auto decoded = pictures::DecodePicture(many);
  ASSERT_FALSE(decoded.has_value());
  // Checks the message too, because a failure for some other reason would not show that the scan
  // limit works.
  EXPECT_NE(decoded.error().find("too many scans"), std::string::npos) << decoded.error();
}

std::string fixture(const std::string& name) {
  // Falls back to the current directory when the variable is unset. A file that cannot be opened
  // yields an empty string, not an error, so callers must check for that.
  const char* root = std::getenv("PRINTSERVER_SOURCE_DIR");
  std::ifstream file(std::string(root ? root : ".") + "/tests/pictures/data/" + name,
                     std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Tiny damaged files (found by fuzzing) that declare wide pictures: a 620-byte JPEG of
// 65370 x 1032 whose scan data runs out, and a 120-byte BMP of 63481 x 37 with almost no pixel
// data. Both fail instead of producing a picture padded with made-up pixels.
TEST(DecodePicture, SmallDamagedFilesDeclaringLargePicturesFail) {
  for (const char* name : {"broken_wide.jpg", "broken_wide.bmp"}) {
    const std::string data = fixture(name);
    // A missing file would read as empty data, which also fails to decode, and the test would pass
    // without testing anything.
    ASSERT_FALSE(data.empty()) << name;
    EXPECT_FALSE(pictures::DecodePicture(data).has_value()) << name;
  }
}

TEST(DecodePicture, CorruptPNGChecksumFails) {
  std::string png = samplePNG();
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // The chunk's data begins 4 bytes after its name, so this is the third data byte, just past the
  // 2-byte zlib header. XOR with a nonzero value always changes it, and the stored checksum no
  // longer matches.
  png[idat + 6] = static_cast<char>(png[idat + 6] ^ 0x55);
  EXPECT_FALSE(pictures::DecodePicture(png).has_value());
}

// Overwrites four existing bytes, highest first, and never grows the string, so at + 3 must be
// inside it. 100000 is written as 00 01 86 A0.
void putBE32(std::string& s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// Lowest byte first; only the low 16 bits of v are stored, so 65535 is the largest value that
// survives.
void putLE16(std::string& s, std::size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
// Writes the low half first: 60000 becomes 60 EA 00 00.
void putLE32(std::string& s, std::size_t at, uint32_t v) {
  putLE16(s, at, v & 0xFFFF);
  putLE16(s, at + 2, v >> 16);
}

// A PNG whose header declares width x height (with a valid checksum) and whose data is tiny.
std::string pngDeclaring(uint32_t width, uint32_t height) {
  std::string png = samplePNG();
  // The signature takes 8 bytes, then come the chunk length and the name IHDR at 12, so width is
  // at 16 and height at 20.
  putBE32(png, 16, width);
  putBE32(png, 20, height);
  // The checksum covers the 4 name bytes and 13 header bytes, 17 from offset 12, and is stored
  // right after them at 29. It must be computed after both sizes are written, or the file would be
  // refused for its checksum instead of its size.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  putBE32(png, 29, static_cast<uint32_t>(crc));
  return png;
}

// Headers that declare enormous pictures are refused from the header alone, before pixel memory
// is taken (the size check comes first; under AddressSanitizer a multi-gigabyte allocation would
// abort the test).
TEST(DecodePicture, OversizedPicturesRefused) {
  struct Case {
    // `reason` is text the error must contain. An empty one is found in every string, so such a
    // case only requires that decoding fails.
    std::string what, data, reason;
  };
  std::vector<Case> cases;
  cases.push_back({"PNG 100000 x 100000", pngDeclaring(100000, 100000), "IHDR"});
  cases.push_back({"PNG 20000 x 20000", pngDeclaring(20000, 20000), "too large"});
  // Just 131070 pixels, but one row alone needs 196605 bytes and the sample carries data for 6
  // rows of 9 pixels.
  cases.push_back({"PNG 65535 x 2", pngDeclaring(65535, 2), ""});  // allowed size, data missing
  {
    std::string gif = sampleGIF();
    // The screen size follows the 6-byte signature, and the frame has its own size further on.
    // Both are raised, since the picture's extent comes from the frame.
    putLE16(gif, 6, 65535);
    putLE16(gif, 8, 65535);
    // Starts the search after the 13 header bytes and the four 3-byte colours, so a colour byte
    // cannot be taken for the comma that opens the frame descriptor. Left and top fill its next 4
    // bytes, which puts width at 5 and height at 7.
    const std::size_t descriptor = gif.find(',', 13 + 4 * 3);
    ASSERT_NE(descriptor, std::string::npos);
    putLE16(gif, descriptor + 5, 65535);
    putLE16(gif, descriptor + 7, 65535);
    cases.push_back({"GIF 65535 x 65535", gif, "too large"});
  }
  {
    std::string jpeg = sampleJPEG();
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the marker come 2 length bytes and 1 precision byte, then height at 5 and width at 7,
    // high byte first. Setting both to the same value makes their order irrelevant.
    jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(0xEA);  // 60000 = 0xEA60
    jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(0x60);
    cases.push_back({"JPEG 60000 x 60000", jpeg, "too large"});
  }
  {
    std::string bmp = sampleBMP();
    // Width and height follow the 14-byte file header and the 4-byte size field of the info
    // header.
    putLE32(bmp, 18, 60000);
    putLE32(bmp, 22, 60000);
    cases.push_back({"BMP 60000 x 60000", bmp, ""});
  }
  {
    // A minimal TIFF: one IFD declaring 60000 x 60000 grey pixels in one strip.
    std::string tiff("II*\0\x08\0\0\0", 8);
    // Each row is tag, type (3 for 16-bit, 4 for 32-bit) and value, in the ascending tag order
    // TIFF requires. The zeros are filled in by the loop below.
    const uint16_t tags[][3] = {{256, 4, 0}, {257, 4, 0}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                                {273, 4, 0}, {277, 3, 1}, {278, 4, 0}, {279, 4, 0}};
    // A 2-byte entry count, nine entries of 12 bytes, and 4 zero bytes meaning that no further
    // directory follows.
    std::string ifd(2 + 9 * 12 + 4, '\0');
    putLE16(ifd, 0, 9);
    for (int i = 0; i < 9; ++i) {
      const std::size_t at = 2 + 12 * i;
      putLE16(ifd, at, tags[i][0]);
      putLE16(ifd, at + 2, tags[i][1]);
      putLE32(ifd, at + 4, 1);
      uint32_t value = tags[i][2];
      if (tags[i][0] == 256 || tags[i][0] == 257 || tags[i][0] == 278) value = 60000;
      // The header and directory end at byte 122, so a strip at 200 lies outside the file.
      if (tags[i][0] == 273) value = 200;
      // 60000 * 60000 bytes at one byte per pixel: too big for a signed 32-bit number but within
      // an unsigned one.
      if (tags[i][0] == 279) value = 3600000000u;
      // Writing 32 bits also suits the 16-bit types, because in little-endian order the value
      // lands in the first two bytes of the field.
      putLE32(ifd, at + 8, value);
    }
    // Has to follow the 8-byte header directly, as that header gives 8 as the directory's offset.
    tiff += ifd;
    cases.push_back({"TIFF 60000 x 60000", tiff, "too large"});
  }
  for (const auto& c : cases) {
    auto decoded = pictures::DecodePicture(c.data);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos)
        << c.what << ": " << decoded.error();
  }
}

}  // namespace

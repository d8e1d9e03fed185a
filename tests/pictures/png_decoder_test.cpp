// The PNG decoder against the libpng row reader the server used before it (tests/zpl/
// png_reference.h): every colour type and bit depth, interlaced or not, each row filter, many
// small IDAT chunks, transparency, and damaged files must give the same bitmap bit for bit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pictures/decode.h"
#include "pictures/decode_internal.h"
#include "pictures/picture_writers.h"
#include "pictures/png_reference.h"

namespace {

using namespace picture_writers;

int channelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Rows with smooth shapes and noise, so that the rule gives both colours in runs and alone, and
// the filters have something to predict. Palette indices may run past the palette's end.
std::vector<uint8_t> rowsOf(const PngOptions& o, std::mt19937& random) {
  const std::size_t rowBytes =
      (static_cast<std::size_t>(o.width) * channelsOf(o.colorType) * o.bitDepth + 7) / 8;
  std::vector<uint8_t> rows(rowBytes * o.height);
  for (int y = 0; y < o.height; ++y) {
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const double wave = 128 + 110 * std::sin(i * 0.21 + y * 0.37);
      const int noise = static_cast<int>(random() % 41) - 20;
      rows[y * rowBytes + i] = static_cast<uint8_t>(std::clamp(wave + noise, 0.0, 255.0));
    }
  }
  return rows;
}

using pictures::internal::PngThreads;
constexpr PngThreads kBothWays[] = {PngThreads::One, PngThreads::Two};

const char* nameOf(PngThreads threads) { return threads == PngThreads::Two ? "two" : "one"; }

bool sameBitmap(const pictures::Bitmap& a, const pictures::Bitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  return std::equal(a.Data(), a.Data() + a.BytesPerRow() * static_cast<std::size_t>(a.Height()),
                    b.Data());
}

// The decoder gives the reference's bitmap whether it inflates on this thread or on a second
// one.
void expectSameAsReference(const std::string& what, const std::string& png) {
  SCOPED_TRACE(what);
  auto expected = png_reference::Decode(png);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  auto decoded = pictures::DecodePicture(png);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->Width(), expected->Width());
  ASSERT_EQ(decoded->Height(), expected->Height());
  EXPECT_TRUE(sameBitmap(*decoded, *expected));
  for (const PngThreads threads : kBothWays) {
    SCOPED_TRACE(nameOf(threads));
    auto forced = pictures::internal::decodePNG(png, nullptr, threads);
    ASSERT_TRUE(forced.has_value()) << forced.error();
    EXPECT_TRUE(sameBitmap(*forced, *expected));
  }
}

// The grey levels (for dithering) are the same both ways.
void expectSameGreyBothWays(const std::string& png) {
  pictures::GreyImage grey[2];
  for (const PngThreads threads : kBothWays) {
    auto decoded = pictures::internal::decodePNG(png, &grey[threads == PngThreads::Two], threads);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
  }
  EXPECT_GT(grey[0].width, 0);
  EXPECT_EQ(grey[0].width, grey[1].width);
  EXPECT_EQ(grey[0].height, grey[1].height);
  EXPECT_TRUE(grey[0].pixels == grey[1].pixels);
}

struct Kind {
  int colorType;
  int depth;
};

TEST(PngDecoder, SameBitmapAsReferenceForEveryLayout) {
  const Kind kinds[] = {
      {PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},
      {PNG_COLOR_TYPE_GRAY, 4},        {PNG_COLOR_TYPE_GRAY, 8},
      {PNG_COLOR_TYPE_GRAY, 16},       {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},
      {PNG_COLOR_TYPE_RGB, 16},        {PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16},  {PNG_COLOR_TYPE_PALETTE, 1},
      {PNG_COLOR_TYPE_PALETTE, 2},     {PNG_COLOR_TYPE_PALETTE, 4},
      {PNG_COLOR_TYPE_PALETTE, 8},
  };
  const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                         PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  const std::pair<int, int> sizes[] = {{1, 1}, {7, 3}, {33, 17}, {250, 9}};
  std::mt19937 random(12);
  for (const Kind& kind : kinds) {
    for (const bool interlaced : {false, true}) {
      for (const int filter : filters) {
        for (const auto& [width, height] : sizes) {
          PngOptions o;
          o.width = width;
          o.height = height;
          o.colorType = kind.colorType;
          o.bitDepth = kind.depth;
          o.interlaced = interlaced;
          o.filters = filter;
          o.idatSize = 64;  // many chunks: the compressed stream crosses chunk borders often
          if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
            // Fewer entries than indices (the rest print as opaque black), part of them with
            // an alpha value.
            const int entries = std::max(1, (1 << kind.depth) * 3 / 4);
            for (int i = 0; i < entries; ++i) {
              o.palette.push_back({static_cast<png_byte>(random()), static_cast<png_byte>(random()),
                                   static_cast<png_byte>(random())});
            }
            for (int i = 0; i < entries / 2; ++i) o.paletteAlpha.push_back(random() & 0xFF);
            o.allowBadIndices = true;
          }
          o.rows = rowsOf(o, random);
          expectSameAsReference(std::to_string(kind.colorType) + "/" + std::to_string(kind.depth) +
                                    (interlaced ? " interlaced" : "") + " filter " +
                                    std::to_string(filter) + " " + std::to_string(width) + "x" +
                                    std::to_string(height),
                                WritePNG(o));
        }
      }
    }
  }
}

// A transparent colour (tRNS) on grey and RGB pictures of every depth; pixels equal to it
// become transparent. The first sample value of the data is chosen so that it occurs.
TEST(PngDecoder, TransparentColourSameAsReference) {
  const Kind kinds[] = {{PNG_COLOR_TYPE_GRAY, 1},  {PNG_COLOR_TYPE_GRAY, 2},
                        {PNG_COLOR_TYPE_GRAY, 4},  {PNG_COLOR_TYPE_GRAY, 8},
                        {PNG_COLOR_TYPE_GRAY, 16}, {PNG_COLOR_TYPE_RGB, 8},
                        {PNG_COLOR_TYPE_RGB, 16}};
  std::mt19937 random(3);
  for (const Kind& kind : kinds) {
    for (const bool interlaced : {false, true}) {
      PngOptions o;
      o.width = 21;
      o.height = 11;
      o.colorType = kind.colorType;
      o.bitDepth = kind.depth;
      o.interlaced = interlaced;
      o.rows = rowsOf(o, random);
      // Half of the pixels take the transparent colour: the first pixel's.
      const std::size_t pixelBytes = std::max(1, channelsOf(kind.colorType) * kind.depth / 8);
      if (kind.depth >= 8) {
        for (std::size_t at = 0; at + pixelBytes <= o.rows.size(); at += 2 * pixelBytes) {
          std::copy_n(o.rows.begin(), pixelBytes, o.rows.begin() + at);
        }
      }
      const uint8_t* first = o.rows.data();
      o.transparentColor = true;
      if (kind.depth < 8) {
        o.transparent.gray = static_cast<png_uint_16>(first[0] >> (8 - kind.depth));
      } else if (kind.depth == 8) {
        o.transparent.gray = o.transparent.red = first[0];
        o.transparent.green = first[1];
        o.transparent.blue = first[2];
      } else {
        o.transparent.gray = o.transparent.red = static_cast<png_uint_16>(first[0] << 8 | first[1]);
        o.transparent.green = static_cast<png_uint_16>(first[2] << 8 | first[3]);
        o.transparent.blue = static_cast<png_uint_16>(first[4] << 8 | first[5]);
      }
      expectSameAsReference(std::to_string(kind.colorType) + "/" + std::to_string(kind.depth) +
                                (interlaced ? " interlaced" : ""),
                            WritePNG(o));
    }
  }
}

// A 4 x 6 inch photo at 300 dpi, as uploaded: many rows, long compressed stream.
TEST(PngDecoder, LargePhotoSameAsReference) {
  std::mt19937 random(9);
  for (const auto& [colorType, interlaced] :
       {std::pair{PNG_COLOR_TYPE_RGB, false}, std::pair{PNG_COLOR_TYPE_RGB_ALPHA, false},
        std::pair{PNG_COLOR_TYPE_RGB, true}}) {
    PngOptions o;
    o.width = 1200;
    o.height = 1800;
    o.colorType = colorType;
    o.interlaced = interlaced;
    o.rows = rowsOf(o, random);
    const std::string png = WritePNG(o);
    expectSameAsReference("photo " + std::to_string(colorType) + (interlaced ? " interlaced" : ""),
                          png);
    expectSameGreyBothWays(png);
  }
}

uint32_t readBE32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
void writeBE32(std::string& s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A PNG of 8-bit RGB pixels from its inflated data as given (a filter byte before each row), in
// IDAT chunks of `chunkSize` bytes.
std::string rgbPNGFromScanlines(uint32_t width, uint32_t height, const std::vector<uint8_t>& raw,
                                std::size_t chunkSize = 8192) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const char* type, const std::string& body) {
    std::string typed = std::string(type, 4) + body;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<uint32_t>(body.size())) + typed + be32(static_cast<uint32_t>(crc));
  };
  uLongf size = compressBound(raw.size());
  std::string deflated(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, raw.data(), raw.size(), 6),
            Z_OK);
  deflated.resize(size);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png += chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5));
  for (std::size_t at = 0; at < deflated.size(); at += chunkSize) {
    png += chunk("IDAT", deflated.substr(at, chunkSize));
  }
  return png + chunk("IEND", "");
}

// Pictures large enough that the inflating thread runs many batches ahead, damaged early, late
// or in the middle: both ways fail alike and give the same reason where there is only one fault,
// and return without waiting on each other (a hang fails the test by its time-out).
TEST(PngDecoder, LargeDamagedPicturesFailTheSameOnBothWays) {
  const uint32_t width = 700, height = 500;
  const std::size_t stride = 3 * width + 1;
  std::mt19937 random(5);
  std::vector<uint8_t> raw(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw[y * stride] = static_cast<uint8_t>(y % 5);
    for (std::size_t i = 1; i < stride; ++i) {
      raw[y * stride + i] = static_cast<uint8_t>(random() % 7);
    }
  }
  struct Case {
    std::string what, png, reason;  // an empty reason: the file decodes
  };
  std::vector<Case> cases;
  cases.push_back({"intact", rgbPNGFromScanlines(width, height, raw), ""});
  for (const uint32_t row : {0u, 3u, 250u, height - 1}) {
    std::vector<uint8_t> bad = raw;
    bad[row * stride] = 5;
    cases.push_back({"bad filter type on row " + std::to_string(row),
                     rgbPNGFromScanlines(width, height, bad), "PNG: bad filter type"});
  }
  for (const std::size_t keep : {std::size_t{100}, stride * 7, raw.size() / 2, raw.size() - 1}) {
    // The stream holds fewer rows than the header declares.
    const std::vector<uint8_t> shorter(raw.begin(), raw.begin() + static_cast<long>(keep));
    cases.push_back({"inflated data cut at " + std::to_string(keep),
                     rgbPNGFromScanlines(width, height, shorter), "PNG: not enough image data"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const PngThreads threads : kBothWays) {
      SCOPED_TRACE(nameOf(threads));
      auto decoded = pictures::internal::decodePNG(c.png, nullptr, threads);
      auto expected = png_reference::Decode(c.png);
      if (c.reason.empty()) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        ASSERT_TRUE(expected.has_value()) << expected.error();
        EXPECT_TRUE(sameBitmap(*decoded, *expected));
      } else {
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.reason);
        EXPECT_FALSE(expected.has_value());
      }
    }
  }
  // Bits flipped in the compressed data (chunk checksums made right again): both ways agree on
  // whether the file decodes, and with the reference on the picture when it does.
  const std::string intact = cases[0].png;
  const std::size_t dataStart = intact.find("IDAT") + 4;
  for (int round = 0; round < 40; ++round) {
    std::string png = intact;
    const std::size_t at = dataStart + 2 + random() % (intact.size() / 2);
    png[at] = static_cast<char>(png[at] ^ (1 << (random() % 8)));
    for (std::size_t chunk = 8; chunk + 12 <= png.size(); chunk += 12 + readBE32(png, chunk)) {
      const std::size_t length = readBE32(png, chunk);
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + chunk + 4),
                              static_cast<uInt>(length + 4));
      writeBE32(png, chunk + 8 + length, static_cast<uint32_t>(crc));
    }
    auto one = pictures::internal::decodePNG(png, nullptr, PngThreads::One);
    auto two = pictures::internal::decodePNG(png, nullptr, PngThreads::Two);
    ASSERT_EQ(one.has_value(), two.has_value()) << "round " << round;
    if (!one) continue;
    EXPECT_TRUE(sameBitmap(*one, *two)) << "round " << round;
    auto expected = png_reference::Decode(png);
    if (expected) {
      EXPECT_TRUE(sameBitmap(*one, *expected)) << "round " << round;
    }
  }
}

// Damaged files whose chunk checksums are right (so the damage reaches the chunk readers and the
// inflater): wherever the reference reader still gives a picture, the decoder gives the same one;
// neither crashes (AddressSanitizer watches the reads).
TEST(PngDecoder, DamagedFilesNeverDifferFromReference) {
  std::mt19937 random(77);
  std::vector<std::string> samples;
  for (const Kind kind : {Kind{PNG_COLOR_TYPE_RGB, 8}, Kind{PNG_COLOR_TYPE_PALETTE, 4},
                          Kind{PNG_COLOR_TYPE_GRAY, 16}}) {
    for (const bool interlaced : {false, true}) {
      PngOptions o;
      o.width = 19;
      o.height = 13;
      o.colorType = kind.colorType;
      o.bitDepth = kind.depth;
      o.interlaced = interlaced;
      o.idatSize = 100;
      if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 16; ++i) o.palette.push_back({png_byte(i * 16), 40, png_byte(255 - i)});
        o.paletteAlpha = {0, 128, 255};
      }
      o.rows = rowsOf(o, random);
      samples.push_back(WritePNG(o));
    }
  }
  int bothDecoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string png = samples[random() % samples.size()];
    // One to three bytes changed inside chunk bodies or headers, checksums made right again.
    std::vector<std::size_t> starts;
    for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + readBE32(png, at)) {
      starts.push_back(at);
    }
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c) {
      const std::size_t chunk = starts[random() % starts.size()];
      const std::size_t length = readBE32(png, chunk);
      const std::size_t at = chunk + 4 + random() % (length + 4);  // type or body
      png[at] = static_cast<char>(png[at] ^ (1 << (random() % 8)));
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + chunk + 4),
                              static_cast<uInt>(length + 4));
      writeBE32(png, chunk + 8 + length, static_cast<uint32_t>(crc));
    }
    auto expected = png_reference::Decode(png);
    auto decoded = pictures::DecodePicture(png);
    // Inflating on a second thread decides the same way (the reason may name another fault
    // when a file has two, as the batches are cut differently).
    auto threaded = pictures::internal::decodePNG(png, nullptr, PngThreads::Two);
    ASSERT_EQ(threaded.has_value(), decoded.has_value()) << "round " << round;
    if (decoded) {
      ASSERT_TRUE(sameBitmap(*threaded, *decoded)) << "round " << round;
    }
    if (!expected) continue;
    ASSERT_TRUE(decoded.has_value())
        << "round " << round << ": " << decoded.error() << " where the "
        << "reference decodes";
    ++bothDecoded;
    ASSERT_EQ(decoded->Width(), expected->Width()) << "round " << round;
    ASSERT_EQ(decoded->Height(), expected->Height()) << "round " << round;
    const std::size_t bytes =
        expected->BytesPerRow() * static_cast<std::size_t>(expected->Height());
    ASSERT_TRUE(std::equal(expected->Data(), expected->Data() + bytes, decoded->Data()))
        << "round " << round;
  }
  EXPECT_GT(bothDecoded, 100);  // the damage left many files readable, so the comparison ran
}

}  // namespace

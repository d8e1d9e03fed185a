// Graphic field encoding: worked examples and count borders, the row-text model's steps, and the
// packed encoder checked against that model and against an independent ^GFA decoder.
#include "zpl/graphic_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pictures/threshold.h"
#include "support/gfa_decode.h"
#include "support/gfa_row_text.h"

namespace {

std::string repeat(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// Packs rows given as "1"/"0" text (1 = black) into ceil(width / 8) bytes per row.
std::vector<uint8_t> pack(const std::vector<std::string>& rows) {
  std::vector<uint8_t> bytes;
  for (const auto& row : rows) {
    std::vector<uint8_t> packed((row.size() + 7) / 8, 0);
    for (std::size_t x = 0; x < row.size(); ++x) {
      if (row[x] == '1') packed[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    bytes.insert(bytes.end(), packed.begin(), packed.end());
  }
  return bytes;
}

std::string encodeRows(const std::vector<std::string>& rows) {
  const auto bytes = pack(rows);
  return zpl::EncodePacked(bytes.data(), static_cast<int>(rows.at(0).size()),
                           static_cast<int>(rows.size()));
}

// Every worked example and count border: pictures given as rows of pixels (1 = black). A run of
// n nibbles "5" is the row "0101" x n; odd n leaves a padded "0" nibble, hence the ",".
TEST(EncodePacked, WorkedExamplesAndCountBorders) {
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::string encoded;
  };
  const Case cases[] = {
      // Repeat-count prefixes.
      {"count 2", {repeat("0101", 2)}, "H5"},
      {"count 19", {repeat("0101", 19)}, "Y5,"},
      {"count 20", {repeat("0101", 20)}, "g5"},
      {"count 21", {repeat("0101", 21)}, "gG5,"},
      {"count 39", {repeat("0101", 39)}, "gY5,"},
      {"count 40", {repeat("0101", 40)}, "h5"},
      {"count 100", {repeat("0101", 100)}, "k5"},
      {"count 380", {repeat("0101", 380)}, "y5"},
      {"count 399", {repeat("0101", 399)}, "yY5,"},
      {"count 400", {repeat("0101", 400)}, "z5"},
      {"count 401", {repeat("0101", 401)}, "zG5,"},
      {"count 437", {repeat("0101", 437)}, "zgW5,"},
      {"count 800", {repeat("0101", 800)}, "zz5"},
      {"count 820", {repeat("0101", 820)}, "zzg5"},
      // Rows.
      {"FF00", {"1111111100000000"}, "HF,"},
      {"FF00FF", {"111111110000000011111111"}, "HFH0!"},
      {"AAA0", {"101010101010"}, "IA,"},
      {"four black of width 4", {"1111"}, "F,"},
      {"width 7 all black", {"1111111"}, "FE"},
      {"width 1 black", {"1"}, "8,"},
      {"all white", {"0000000000000000"}, ","},
      {"all black", {"1111111111111111"}, "!"},
      {"5555 keeps its end run", {"0101010101010101"}, "J5"},
      {"0F ends in F, not 0", {"00001111"}, "0!"},
      {"400 black then 400 white", {std::string(400, '1') + std::string(400, '0')}, "kF,"},
      // Whole pictures.
      {"five rows",
       {"101010101010", "101010101010", "000000000000", "000000000000", "111111111111"},
       "IA,:,:IF,"},
      {"top row is never ':'", {"0000", "0000"}, ",:"},
      {"repeated black row", {"11111111", "11111111", "11111111"}, "!::"},
      {"row repeats only the row above", {"1111", "0000", "1111"}, "F,,F,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeRows(c.rows), c.encoded) << c.what;
  }
}

TEST(EncodePacked, EmptyPicturesAndPadding) {
  const uint8_t rows[] = {0xFF, 0xFF};
  EXPECT_EQ(zpl::EncodePacked(rows, 8, 0), "");
  EXPECT_EQ(zpl::EncodePacked(rows, 0, 2), "");
  EXPECT_EQ(zpl::EncodePacked(nullptr, 8, 2), "");
  // Bits past the width are white even when the caller left them set.
  EXPECT_EQ(zpl::EncodePacked(rows, 4, 2), "F,:");
  const uint8_t mixed[] = {0xF3, 0xF0};
  EXPECT_EQ(zpl::EncodePacked(mixed, 4, 2), "F,:");
}

TEST(EncodeImage, HeightZeroAndBitmaps) {
  EXPECT_EQ(zpl::EncodeImage(pictures::Bitmap(12, 0)), "");
  pictures::Bitmap bitmap(12, 2);
  for (int x = 0; x < 12; x += 2) bitmap.SetBlack(x, 0, true);
  EXPECT_EQ(zpl::EncodeImage(bitmap), "IA,,");
  // A Converted view of the bitmap encodes the same. A view with another palette is read pixel
  // by pixel (black where red is 0): with white as the only entry nothing prints.
  auto shared = std::make_shared<pictures::Bitmap>(bitmap);
  EXPECT_EQ(zpl::EncodeImage(pictures::Converted(shared)), "IA,,");
  pictures::Converted whiteOnly(shared);
  whiteOnly.Mod.Entries = {pictures::kWhite};
  EXPECT_EQ(zpl::EncodeImage(whiteOnly), ",:");
}

TEST(RowSteps, TrailingPassOnHalfBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"FF00", "FF,"}, {"FF00FF", "FF00!"}, {"AAA0", "AAA,"}, {"F0", "F,"},     {"0F", "0!"},
      {"0000", ","},   {"FFFF", "!"},       {"5555", "5555"}, {"FFF0", "FFF,"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(gfa::row_text::compressTrailingZerosOrOnes(in), out) << in;
  }
  EXPECT_EQ(gfa::row_text::compressRepeatingCharacters("FFF,"), "IF,");
  EXPECT_EQ(gfa::row_text::compressRepeatingCharacters("AABBBC"), "HAIBC");
  EXPECT_EQ(gfa::row_text::compress("AAA0", "AAA0"), ":");
  EXPECT_EQ(gfa::row_text::compress("0000", ""), ",");
  EXPECT_EQ(gfa::row_text::compress("FFFF", "0000"), "!");
}

TEST(RowSteps, CountPrefixes) {
  EXPECT_EQ(gfa::row_text::countPrefix(1), "");
  EXPECT_EQ(gfa::row_text::countPrefix(1201), "zzzG");
}

// ---- properties over random pictures --------------------------------------------------------

std::string hexRow(const uint8_t* row, std::size_t bpr) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bpr; ++i) {
    text.push_back(digits[row[i] >> 4]);
    text.push_back(digits[row[i] & 15]);
  }
  return text;
}

// Random packed rows built from runs, so that long runs, both row-end markers and repeated rows
// all occur.
std::vector<uint8_t> randomRows(std::mt19937& random, int width, int height) {
  const std::size_t bpr = (width + 7) / 8;
  std::vector<uint8_t> bytes(bpr * height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bytes.data() + y * bpr;
    if (y > 0 && random() % 4 == 0) {
      std::copy(row - bpr, row, row);
      continue;
    }
    const int style = static_cast<int>(random() % 4);
    for (std::size_t i = 0; i < bpr;) {
      const std::size_t run = 1 + random() % (style == 0 ? 3 : 120);
      const uint8_t values[] = {0x00, 0xFF, 0x55, 0xAA, 0x0F, 0xF0};
      const uint8_t v = style == 3 ? static_cast<uint8_t>(random()) : values[random() % 6];
      for (std::size_t k = 0; k < run && i < bpr; ++k) row[i++] = v;
    }
    if (width % 8) row[bpr - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  }
  return bytes;
}

TEST(EncodePacked, MatchesRowTextPasses) {
  std::mt19937 random(12345);
  for (int picture = 0; picture < 300; ++picture) {
    const int width = 1 + static_cast<int>(random() % 900);
    const int height = 1 + static_cast<int>(random() % 12);
    const std::size_t bpr = (width + 7) / 8;
    const auto bytes = randomRows(random, width, height);
    std::string expected, previous;
    for (int y = 0; y < height; ++y) {
      const std::string text = hexRow(bytes.data() + y * bpr, bpr);
      expected += gfa::row_text::compress(text, previous);
      previous = text;
    }
    ASSERT_EQ(zpl::EncodePacked(bytes.data(), width, height), expected) << "picture " << picture;
  }
}

// Round trip through an independent decoder of the ^GFA data: random 8-bit RGBA pictures, encoded
// from their pixels (with the black/white rule), decode to exactly the black pixels of the rule.
TEST(EncodeImage, RoundTripThroughDecoder) {
  std::mt19937 random(777);
  for (int picture = 0; picture < 120; ++picture) {
    const int width = 1 + static_cast<int>(random() % 300);
    const int height = 1 + static_cast<int>(random() % 20);
    std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    // Blocks of one colour (so runs and repeated rows occur), sometimes any colour at all.
    const int block = 1 + static_cast<int>(random() % 40);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        if (y % 3 != 0 && y > 0) {
          std::memcpy(p, p - static_cast<std::size_t>(width) * 4, 4);
        } else if (x % block != 0 && x > 0) {
          std::memcpy(p, p - 4, 4);
        } else {
          for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(random());
          if (random() % 2) p[3] = 255;
        }
      }
    }
    pictures::Bitmap bitmap(width, height);
    for (int y = 0; y < height; ++y) {
      pictures::ThresholdRow(pictures::PixelLayout::RGBA8,
                             rgba.data() + static_cast<std::size_t>(y) * width * 4, width,
                             bitmap.Row(y));
    }
    const std::string encoded = zpl::EncodeImage(bitmap);
    auto graphic = gfa::DecodeData(encoded, (width + 7) / 8);
    ASSERT_TRUE(graphic.has_value()) << graphic.error();
    ASSERT_EQ(graphic->height, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        const bool black = pictures::IsBlack(pictures::ColorOf(pictures::PixelLayout::RGBA8, p));
        ASSERT_EQ(graphic->Black(x, y), black) << "picture " << picture << " at " << x << "," << y;
      }
      for (int x = width; x < (width + 7) / 8 * 8; ++x) ASSERT_FALSE(graphic->Black(x, y));
    }
  }
}

// Random packed pictures survive encode and decode bit for bit.
TEST(EncodePacked, RoundTripPackedRows) {
  std::mt19937 random(4242);
  for (int picture = 0; picture < 200; ++picture) {
    const int width = 1 + static_cast<int>(random() % 1000);
    const int height = 1 + static_cast<int>(random() % 16);
    const auto bytes = randomRows(random, width, height);
    auto graphic = gfa::DecodeData(zpl::EncodePacked(bytes.data(), width, height), (width + 7) / 8);
    ASSERT_TRUE(graphic.has_value()) << graphic.error();
    ASSERT_EQ(graphic->rows, bytes) << "picture " << picture;
  }
}

}  // namespace

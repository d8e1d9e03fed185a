// Graphic field encoding: worked examples, count borders and a cross-check against the row texts.
#include "zpl/graphic_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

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

TEST(EncodePacked, WorkedRows) {
  struct Case {
    std::string pixels, compressed;
  };
  const Case cases[] = {
      {"1111111100000000", "HF,"}, {"111111110000000011111111", "HFH0!"},
      {"101010101010", "IA,"},     {"1111", "F,"},
      {"0000000000000000", ","},   {"1111111111111111", "!"},
      {"0101010101010101", "J5"},  {std::string(400, '1') + std::string(400, '0'), "kF,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeRows({c.pixels}), c.compressed) << c.pixels;
  }
}

TEST(EncodePacked, WholePicture) {
  EXPECT_EQ(
      encodeRows({"101010101010", "101010101010", "000000000000", "000000000000", "111111111111"}),
      "IA,:,:IF,");
}

}  // namespace

namespace {

std::string hexRow(const uint8_t* row, std::size_t bpr) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bpr; ++i) {
    text.push_back(digits[row[i] >> 4]);
    text.push_back(digits[row[i] & 15]);
  }
  return text;
}

// The packed-bit encoder against the row-text passes, on random pictures built from runs so
// that long runs, both markers and repeated rows all occur.
TEST(EncodePacked, MatchesRowTextPasses) {
  std::mt19937 random(12345);
  for (int picture = 0; picture < 300; ++picture) {
    const int width = 1 + static_cast<int>(random() % 900);
    const int height = 1 + static_cast<int>(random() % 12);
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
    std::string expected, previous;
    for (int y = 0; y < height; ++y) {
      const std::string text = hexRow(bytes.data() + y * bpr, bpr);
      expected += zpl::detail::compress(text, previous);
      previous = text;
    }
    ASSERT_EQ(zpl::EncodePacked(bytes.data(), width, height), expected) << "picture " << picture;
  }
}

}  // namespace

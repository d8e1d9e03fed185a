// Previews: the server's graphic labels read back into their dots, and the dots as PNG.
#include "zpl/preview.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pictures/decode.h"
#include "zpl/graphic_field.h"

namespace {

// Packed rows of `width` x `height` dots with `black` deciding each dot.
template <typename Black>
std::vector<uint8_t> pack(int width, int height, Black black) {
  const int stride = (width + 7) / 8;
  std::vector<uint8_t> rows(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (black(x, y)) rows[static_cast<size_t>(y) * stride + x / 8] |= 0x80 >> (x % 8);
    }
  }
  return rows;
}

std::string label(int x, int y, int width, int height, const std::vector<uint8_t>& rows) {
  const int stride = (width + 7) / 8;
  const int total = stride * height;
  return "^XA\n^FO" + std::to_string(x) + "," + std::to_string(y) + "\n^GFA," +
         std::to_string(total) + "," + std::to_string(total) + "," + std::to_string(stride) + "," +
         zpl::EncodePacked(rows.data(), width, height) + "\n^FS\n^XZ\n";
}

// Every kind of row the encoder writes (runs, white and black rests, repeated rows, noise)
// reads back dot for dot, placed where ^FO puts it.
TEST(ReadGraphicLabelsTest, ReadsBackWhatTheEncoderWrote) {
  std::mt19937 random(7);
  std::vector<bool> noise(203 * 31);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = random() % 3 == 0;
  struct Case {
    std::string name;
    int width, height;
    std::function<bool(int, int)> black;
  } cases[] = {
      {"all white", 37, 5, [](int, int) { return false; }},
      {"all black", 37, 5, [](int, int) { return true; }},
      {"stripes (repeated rows)", 800, 40, [](int x, int) { return x / 13 % 2 == 0; }},
      {"long runs then white rest", 1000, 3, [](int x, int y) { return x < 421 + y; }},
      {"black rest", 64, 4, [](int x, int) { return x > 20; }},
      {"noise", 203, 31, [&noise](int x, int y) { return noise[y * 203 + x]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = pack(c.width, c.height, c.black);
    auto labels = zpl::ReadGraphicLabels(label(5, 9, c.width, c.height, rows));
    ASSERT_TRUE(labels.has_value()) << labels.error();
    ASSERT_EQ(labels->size(), 1u);
    const zpl::Dots& dots = labels->front();
    EXPECT_EQ(dots.width, 5 + (c.width + 7) / 8 * 8);
    EXPECT_EQ(dots.height, 9 + c.height);
    int wrong = 0;
    for (int y = 0; y < dots.height; ++y) {
      for (int x = 0; x < dots.width; ++x) {
        const bool want = x >= 5 && y >= 9 && x - 5 < c.width && c.black(x - 5, y - 9);
        wrong += dots.Black(x, y) != want;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Documents come back as one label per page without blanks between commands; a label size
// given cuts what lies outside it.
TEST(ReadGraphicLabelsTest, PagesAndCanvas) {
  const auto rows = pack(16, 2, [](int x, int) { return x % 2 == 0; });
  const std::string page = label(0, 0, 16, 2, rows);
  std::string compact;
  for (char c : page + page) {
    if (c != '\n') compact += c;
  }
  auto pages = zpl::ReadGraphicLabels(compact);
  ASSERT_TRUE(pages.has_value()) << pages.error();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_TRUE((*pages)[1].Black(14, 1));

  auto cut = zpl::ReadGraphicLabels(label(10, 0, 16, 2, rows), zpl::LabelSize{12, 4});
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->front().width, 12);
  EXPECT_EQ(cut->front().height, 4);
  EXPECT_TRUE(cut->front().Black(10, 0));
  EXPECT_FALSE(cut->front().Black(11, 0));
  EXPECT_FALSE(cut->front().Black(10, 2));
}

TEST(ReadGraphicLabelsTest, RefusesWhatItDoesNotDraw) {
  const struct {
    std::string zpl;
    std::string says;
  } cases[] = {
      {"^XA^FO10,10^A0N,40,40^FDHello^FS^XZ", "^A0"},
      {"^XA^FO0,0^GFA,4,4,2,FFFF:Z64:abc^FS^XZ", "more data"},
      {"^XA^FO0,0^GFA,4,4,2,:Z64:eJzT^FS^XZ", "compressed"},
      {"^XA^FO0,0^GFB,4,4,2,abcd^FS^XZ", "ASCII"},
      {"^XA^FO0,0^GFA,4,4,2,FF^FS^XZ", "fills 0 of 2 rows"},
      {"^XA^FO0,0^GFA,4,4,2,FFFFFFFF", "without its ^XZ"},
      {"~WC", "~WC"},
      {"^XA^FO0,0^GFA,4000000,4000000,2,,^FS^XZ", "bytes by"},
      {"", "no label"},
  };
  for (const auto& c : cases) {
    auto read = zpl::ReadGraphicLabels(c.zpl);
    ASSERT_FALSE(read.has_value()) << c.zpl;
    EXPECT_NE(read.error().find(c.says), std::string::npos) << c.zpl << ": " << read.error();
  }
}

// The PNG is a real one: an independent decoder (libpng, through the picture decoder) reads
// the same dots.
TEST(EncodePNGTest, DecodesToTheSameDots) {
  zpl::Dots dots;
  dots.width = 203;
  dots.height = 17;
  dots.rows = pack(203, 17, [](int x, int y) { return (x * 7 + y * 3) % 5 == 0 || x == 202; });
  const std::string png = zpl::EncodePNG(dots);
  auto bitmap = pictures::DecodePicture(png);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  ASSERT_EQ(bitmap->Width(), 203);
  ASSERT_EQ(bitmap->Height(), 17);
  int wrong = 0;
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 203; ++x) wrong += bitmap->Black(x, y) != dots.Black(x, y);
  }
  EXPECT_EQ(wrong, 0);
}

TEST(LabelLanguageTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"^XA^FDx^FS^XZ", "zpl"},
      {"\r\n  ~WC", "zpl"},
      {"N\r\nq812\r\nP1\r\n", "epl"},
      {"q812\nA50,0", "epl"},
      {"\x02L\r\nD11\r\n", "dpl"},
      {"hello", "other"},
      {"", "other"},
      {"Not a label", "other"},
  };
  for (const auto& [data, language] : cases) EXPECT_EQ(zpl::LabelLanguage(data), language) << data;
}

}  // namespace

// Tests of the PBM (P4) reader that takes Ghostscript's rendered pages apart: the format rules on
// the whole-buffer reference reader, and the server's stream reader, fed in pieces of every
// size, giving the same pages and refusing the same pictures.
#include "ghostscript/pbm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/pbm_reference.h"

namespace ghostscript {
namespace {

using pbm_reference::ReadWhole;
using ::testing::HasSubstr;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

struct Page {
  int width = 0;
  int height = 0;
  std::string rows;
  friend bool operator==(const Page&, const Page&) = default;
};

// The pages the stream reader gives for `data` fed in pieces of `piece` bytes, or its error.
std::expected<std::vector<Page>, std::string> streamPages(std::string_view data, size_t piece) {
  std::vector<Page> pages;
  PBMStream stream([](int, int) -> std::expected<void, std::string> { return {}; },
                   [&](const Bitmap& b) -> std::expected<void, std::string> {
                     pages.push_back({b.width, b.height, std::string(b.rows)});
                     return {};
                   });
  for (size_t at = 0; at < data.size(); at += piece) {
    if (auto fed = stream.Feed(data.substr(at, piece)); !fed) return std::unexpected(fed.error());
  }
  if (auto ended = stream.End(); !ended) return std::unexpected(ended.error());
  return pages;
}

// The stream reader agrees with the reference on `data` whatever the piece size.
void expectStreamAgrees(std::string_view data) {
  auto whole = ReadWhole(data);
  std::vector<Page> wholePages;
  if (whole) {
    for (const Bitmap& b : *whole) wholePages.push_back({b.width, b.height, std::string(b.rows)});
  }
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, data.size() + 1}) {
    auto streamed = streamPages(data, piece);
    ASSERT_EQ(streamed.has_value(), whole.has_value())
        << testing::PrintToString(std::string(data)) << " in pieces of " << piece
        << (streamed ? "" : ": " + streamed.error());
    if (whole) {
      EXPECT_EQ(*streamed, wholePages) << "in pieces of " << piece;
    }
  }
}

TEST(PBMReading, ReadsConcatenatedPicturesWithCommentsAndSpacing) {
  std::string data = "P4\n# made by a test\n10 2\n" + bytes({0xFF, 0xC0, 0x80, 0x40}) +
                     "\n\nP4 #c\n 3 #w\n1\t" + bytes({0xE0}) + "P4\n8 1\n" + bytes({0x0A});
  auto pages = ReadWhole(data);
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].width, 10);
  EXPECT_EQ((*pages)[0].height, 2);
  EXPECT_EQ((*pages)[0].rows, bytes({0xFF, 0xC0, 0x80, 0x40}));
  EXPECT_EQ((*pages)[1].width, 3);
  EXPECT_EQ((*pages)[1].height, 1);
  EXPECT_EQ((*pages)[1].rows, bytes({0xE0}));
  EXPECT_EQ((*pages)[2].rows, bytes({0x0A}));
  expectStreamAgrees(data);
}

TEST(PBMReading, RasterBytesThatLookLikeHeaderCharactersAreData) {
  // A raster of "P4 1 1\n" bytes and '#' must not be read as a header or a comment.
  std::string raster = "#P4 1 1\n";
  std::string data = "P4\n64 1\n" + raster;  // the pictures point into it
  auto pages = ReadWhole(data);
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].rows, raster);
  expectStreamAgrees(data);
}

TEST(PBMReading, EmptyInputHasNoPictures) {
  auto pages = ReadWhole("");
  ASSERT_TRUE(pages);
  EXPECT_TRUE(pages->empty());
  pages = ReadWhole(" \n\t");
  ASSERT_TRUE(pages);
  EXPECT_TRUE(pages->empty());
  expectStreamAgrees("");
  expectStreamAgrees(" \n\t");
}

TEST(PBMReading, RejectsMalformedInput) {
  struct Case {
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"P1\n1 1\n1\n", "not a binary PBM picture at byte 0"},
      {"%PDF-1.4", "not a binary PBM picture at byte 0"},
      {"P4\n1 1\n\x80garbage", "not a binary PBM picture at byte 8"},
      {"P41 1\n\x80", "not a binary PBM picture"},
      {"P4\n", "PBM width missing"},
      {"P4\nx 1\n", "PBM width missing"},
      {"P4\n8\n", "PBM height missing"},
      {"P4\n0 5\n", "PBM width is zero"},
      {"P4\n5 0\n", "PBM height is zero"},
      {"P4\n99999999999999999999999 1\n", "PBM width too large"},
      {"P4\n8 2097153\n", "PBM height too large"},
      {"P4\n8 1", "PBM header not ended by white space"},
      {"P4\n8 1x", "PBM header not ended by white space"},
      {"P4\n16 2\n\xFF\xFF\xFF", "PBM picture truncated at byte 11: 3 of 4 raster bytes"},
      {"P4\n1048576 1048576\n", "PBM picture truncated"},
  };
  for (const auto& c : cases) {
    auto pages = ReadWhole(c.data);
    ASSERT_FALSE(pages) << c.data;
    EXPECT_THAT(pages.error(), HasSubstr(c.error)) << c.data;
    expectStreamAgrees(c.data);
  }
}

TEST(CleanPadding, ClearsOnlyTheBitsPastTheLastPixelOfEachRow) {
  std::string rows = bytes({0xFF, 0xFF, 0xAB, 0xFF});
  EXPECT_EQ(CleanPadding({.width = 10, .height = 2, .rows = rows}),
            bytes({0xFF, 0xC0, 0xAB, 0xC0}));
  EXPECT_EQ(CleanPadding({.width = 16, .height = 1, .rows = rows.substr(0, 2)}),
            bytes({0xFF, 0xFF}));
  EXPECT_EQ(CleanPadding({.width = 1, .height = 4, .rows = rows}), bytes({0x80, 0x80, 0x80, 0x80}));
}

}  // namespace
}  // namespace ghostscript

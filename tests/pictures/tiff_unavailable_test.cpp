// Tests of TIFF decoding when libtiff cannot be loaded: the picture fails with the loader's
// reason and nothing crashes. CTest runs this program with a directory on LD_LIBRARY_PATH whose
// libtiff.so.6 is no library (see CMakeLists.txt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "pictures/decode.h"

namespace pictures {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;

TEST(TiffUnavailable, DecodingFailsWithTheLoadersReason) {
  if (getenv("PRINTSERVER_TIFF_SHADOWED") == nullptr) {
    GTEST_SKIP() << "run through CTest, which shadows libtiff";
  }
  // A little-endian TIFF header; the loader fails before any of it is read.
  const std::string tiff("II*\0\x08\0\0\0", 8);
  ASSERT_EQ(SniffPictureFormat(tiff), PictureFormat::TIFF);
  for (int round = 0; round < 2; ++round) {
    auto decoded = DecodePicture(tiff);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error(), AllOf(StartsWith("TIFF: cannot load the TIFF library: "),
                                       HasSubstr("libtiff.so.6: file too short")));
  }
}

}  // namespace
}  // namespace pictures

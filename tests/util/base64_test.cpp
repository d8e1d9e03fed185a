// Strict base64 decoding (padding, line breaks, error offsets) and encoding round trips.
#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::string_literals;

// Checks the base64 decoder and encoder in both alphabets, standard and URL-safe. A table pairs
// each input with its decoded bytes or with the offset that the error text must name. The later
// tests compare fixed encodings, send random data of many lengths through encoder and decoder, and
// put a stray byte into a long text.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string want;        // decoded bytes, when valid
  long long error_offset;  // -1 when valid
};

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

// The sign of error_offset picks the branch; in the failing rows the wanted bytes are not looked
// at.
TEST_P(DecodeTable, DecodesOrReportsOffset) {
  const DecodeCase& c = GetParam();
  auto got = util::DecodeBase64(c.input);
  if (c.error_offset < 0) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << "decoded to " << *got;
    EXPECT_EQ(got.error(), "illegal base64 data at input byte " + std::to_string(c.error_offset));
  }
}

// An illegal symbol is reported at its own place, but an unfinished group at the input's length
// less the symbols it holds: "Zm\r\n9" has 5 bytes and 3 symbols, so 2, although the group starts
// at 0. "Zg=" lacks its second padding and gives the length, 3; in "Zg=x" the offset is that of
// the padding before the "x". "Zh==" is valid because the low four bits of "h" are dropped. The s
// suffix keeps bytes after a NUL.
INSTANTIATE_TEST_SUITE_P(
    Base64, DecodeTable,
    testing::Values(
        DecodeCase{"Empty", "", "", -1}, DecodeCase{"OnePadded", "Zg==", "f", -1},
        DecodeCase{"TwoPadded", "Zm8=", "fo", -1}, DecodeCase{"Full", "Zm9vYmFy", "foobar", -1},
        DecodeCase{"ConfigurationLabel", "fldD", "~WC", -1},
        DecodeCase{"PlusAndSlash", "+/+/AA==", "\xfb\xff\xbf\x00"s, -1},
        DecodeCase{"CRLFInside", "Zm9v\r\nYmFy", "foobar", -1},
        DecodeCase{"BreaksEverywhere", "\nZ\rm\n9\r\nv\n", "foo", -1},
        DecodeCase{"BreakBetweenPadding", "Zg=\r\n=", "f", -1},
        DecodeCase{"TrailingBreaks", "Zm8=\r\n\r\n", "fo", -1},
        DecodeCase{"OnlyBreaks", "\r\n", "", -1}, DecodeCase{"UnusedBitsIgnored", "Zh==", "f", -1},
        DecodeCase{"MissingPaddingOfTwo", "Zg", "", 0},
        DecodeCase{"MissingPaddingAfterGroup", "Zm9vYg", "", 4},
        DecodeCase{"MissingOnePadding", "Zm9vYmE", "", 4}, DecodeCase{"HalfPadding", "Zg=", "", 3},
        DecodeCase{"PaddingThenLetter", "Zg=x", "", 2},
        DecodeCase{"DataAfterPadding", "Zg==Zg==", "", 4},
        DecodeCase{"DataAfterPaddingAndBreak", "Zg==\n=", "", 5},
        DecodeCase{"PaddingTooEarly", "Z===", "", 1}, DecodeCase{"OnlyPadding", "=", "", 0},
        DecodeCase{"SingleSymbol", "Z", "", 0}, DecodeCase{"ShortAfterBreaks", "Zm\r\n9", "", 2},
        DecodeCase{"URLSafeDash", "Zm9-", "", 3},
        DecodeCase{"URLSafeUnderscore", "Zm9vYm_y", "", 6}, DecodeCase{"Blank", "Zm9v YmFy", "", 4},
        DecodeCase{"Tab", "Zm9v\tYmFy", "", 4}, DecodeCase{"TrailingBlank", "Zm9vYmFy ", "", 8},
        DecodeCase{"NulByte", "Zm9v\0YmFy"s, "", 4}, DecodeCase{"HighByte", "\xc3\xa9Zg==", "", 0},
        DecodeCase{"ZPLText", "^XA^FDHello^FS^XZ", "", 0}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(util::EncodeBase64(""), "");
  EXPECT_EQ(util::EncodeBase64("f"), "Zg==");
  EXPECT_EQ(util::EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(util::EncodeBase64("foo"), "Zm9v");
  // These three bytes split into the six-bit values 62, 63, 62, 63, the only two whose symbols
  // differ between the alphabets.
  EXPECT_EQ(util::EncodeBase64("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(util::EncodeBase64URL("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(util::EncodeBase64URL("f"), "Zg==");
}

TEST(Base64, URLSafeAlphabetIsSeparate) {
  EXPECT_EQ(util::DecodeBase64URL("-_-_").value(), "\xfb\xff\xbf");
  EXPECT_EQ(util::DecodeBase64URL("Zg\r\n==").value(), "f");
  EXPECT_EQ(util::DecodeBase64URL("+/+/").error(), "illegal base64 data at input byte 0");
  // The URL-safe decoder wants padding too, so "Zg" fails just as it does in the standard
  // alphabet.
  EXPECT_EQ(util::DecodeBase64URL("Zg").error(), "illegal base64 data at input byte 0");
}

// Every length and alignment of the fast path and the tail, both alphabets, with and without
// line breaks every 76 characters.
TEST(Base64, RoundTripsAllLengths) {
  // The fixed seed gives the same data on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string text = util::EncodeBase64(data);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 = 2 groups
    // and so 8 characters, and 0 bytes give none.
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    ASSERT_EQ(util::DecodeBase64(text).value(), data) << "length " << len;
    ASSERT_EQ(util::DecodeBase64URL(util::EncodeBase64URL(data)).value(), data);
    std::string wrapped;
    // 76 is a multiple of four, so these breaks fall between groups; breaks inside a group are
    // left to the table above.
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    ASSERT_EQ(util::DecodeBase64(wrapped).value(), data) << "length " << len;
  }
}

// A stray byte anywhere in a long text is reported at its own offset, whether the fast path
// or the group-by-group path meets it.
TEST(Base64, ReportsOffsetOfStrayByteInLongText) {
  // 600 bytes divide evenly by three, so the text is 800 characters without padding and 799 is its
  // last symbol. The offsets fall on different places within a group, and "*" is in neither
  // alphabet.
  const std::string text = util::EncodeBase64(std::string(600, 'x'));
  for (size_t at : {0u, 3u, 5u, 8u, 13u, 400u, 799u}) {
    std::string bad = text;
    bad[at] = '*';
    auto got = util::DecodeBase64(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "illegal base64 data at input byte " + std::to_string(at));
  }
}

}  // namespace

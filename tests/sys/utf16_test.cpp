// Tests of the UTF-8 / UTF-16 conversion used for spooler texts.
#include "sys/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace sys {
namespace {

// Checks Utf8ToUtf16 and Utf16ToUtf8 with one table of cases for each direction, then sends a long
// text through both. Broken input is never an error: the tables expect U+FFFD in its place and the
// sound text around it kept. Each case's name becomes part of its test's name, so names must be
// unique within a table and hold only letters, digits and underscores.
struct Utf8Case {
  std::string name;
  std::string utf8;
  std::u16string utf16;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside the struct.
// Failures then show the case name.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, Converts) { EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16); }

// Each byte outside a valid sequence becomes its own U+FFFD: E2 82 before "z" gives two marks and
// then the "z". Overlong forms, encoded surrogates and values past U+10FFFF count as invalid from
// their first byte, so F4 90 80 80 gives four.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    testing::Values(Utf8Case{"empty", "", u""}, Utf8Case{"ascii", "Zebra ZT410", u"Zebra ZT410"},
                    Utf8Case{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8",
                             u"\u00E9\u20AC\U0001F5A8"},
                    Utf8Case{"nul_kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                    Utf8Case{"stray_continuation", "a\x80z", u"a\uFFFDz"},
                    Utf8Case{"each_bad_byte_once", "\xFF\xFE", u"\uFFFD\uFFFD"},
                    Utf8Case{"truncated_at_end", "ab\xE2\x82", u"ab\uFFFD\uFFFD"},
                    Utf8Case{"truncated_before_ascii", "\xE2\x82z", u"\uFFFD\uFFFDz"},
                    Utf8Case{"overlong_two_bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"overlong_three_bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"past_last_code_point", "\xF4\x90\x80\x80",
                             u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"largest_code_point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"}),
    [](const auto& info) { return info.param.name; });

struct Utf16Case {
  std::string name;
  std::u16string utf16;
  std::string utf8;
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf16ToUtf8Test : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, Converts) { EXPECT_EQ(Utf16ToUtf8(GetParam().utf16), GetParam().utf8); }

// A surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8. The literals are
// split before "b" because it is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8Test,
    testing::Values(Utf16Case{"empty", u"", ""}, Utf16Case{"ascii", u"zebra", "zebra"},
                    Utf16Case{"bmp_and_pair", u"\u00E9\u20AC\U0001F5A8",
                              "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8"},
                    Utf16Case{"lone_high", std::u16string{u'a', 0xD83D, u'b'},
                              "a\xEF\xBF\xBD"
                              "b"},
                    Utf16Case{"lone_low", std::u16string{0xDE00, u'b'},
                              "\xEF\xBF\xBD"
                              "b"},
                    Utf16Case{"high_at_end", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
                    Utf16Case{"reversed_pair", std::u16string{0xDE00, 0xD83D},
                              "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

// Takes each code point from 1 to 0x7FF and from there every 97th, which keeps the text short
// while reaching all four UTF-8 lengths.
TEST(Utf16RoundTrip, EveryCodePointSurvives) {
  std::u16string all;
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 97)) {
    // Surrogates are not characters and would come back as U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all += static_cast<char16_t>(c);
    } else {
      // Less 0x10000, the upper ten bits go into the high surrogate and the lower ten into the low
      // one: U+1F5A8 leaves 0xF5A8, which gives D83D and DDA8.
      all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(all)), all);
}

}  // namespace
}  // namespace sys

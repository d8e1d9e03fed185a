// Quote: the escapes of log-line quoting for controls, invalid UTF-8 and non-printables.
#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct QuoteCase {
  const char* name;
  std::string input;
  std::string want;
};

class QuoteTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTable, Quotes) { EXPECT_EQ(util::Quote(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Quote, QuoteTable,
    testing::Values(QuoteCase{"Empty", "", R"("")"},
                    QuoteCase{"PrinterName", "Zebra ZP 450 (203 dpi)",
                              "\"Zebra ZP 450 (203 dpi)\""},
                    QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                    QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"OtherControls", "\x00\x1b\x7f"s, R"("\x00\x1b\x7f")"},
                    QuoteCase{"PrintableUnicodeKept", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80",
                              "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
                    QuoteCase{"ReplacementCharacterKept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
                    QuoteCase{"InvalidByte", "a\xffz", R"("a\xffz")"},
                    QuoteCase{"TruncatedSequence", "ab\xc3", R"("ab\xc3")"},
                    QuoteCase{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"Overlong", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"BeyondUnicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
                    QuoteCase{"SoftHyphen", "\xc2\xad", R"("\u00ad")"},
                    QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"},
                    QuoteCase{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
                    QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteCase{"PrivateUse", "\xee\x80\x80", R"("\ue000")"},
                    QuoteCase{"AstralFormat", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
                    QuoteCase{"Noncharacter", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

// Escape escapes what Quote escapes but the quotes and backslashes: a log line's own delimiters
// stay the only ones, and nothing in the value ends the line.
TEST(EscapeTest, QuoteWithoutTheQuotes) {
  EXPECT_EQ(util::Escape("Label Printer"), "Label Printer");
  EXPECT_EQ(util::Escape(""), "");
  EXPECT_EQ(util::Escape("zebra\n2026/01/01 00:00:00 forged"),
            R"(zebra\n2026/01/01 00:00:00 forged)");
  EXPECT_EQ(util::Escape("a\"b\r\x1b"), R"(a"b\r\x1b)");
  // Backslashes and quotes are the value's own: a Windows share name or path reads unchanged.
  EXPECT_EQ(util::Escape(R"(\\server\zebra "2")"), R"(\\server\zebra "2")");
  EXPECT_EQ(util::Escape("C:\\Program Files\\gs\x07"), R"(C:\Program Files\gs\a)");
}

}  // namespace

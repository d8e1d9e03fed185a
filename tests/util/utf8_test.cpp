// UTF-8 sequences: the length of each well-formed sequence, and 0 at each byte that begins none.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Rows sit on both sides of each limit, such as U+07FF as the last form of two bytes and U+0800 as
// the first of three. Where a literal is split before "A", the letter would otherwise be read as
// another digit of the hex escape.
TEST(UTF8, SequenceLengthAtTheEdgesOfEachForm) {
  struct Case {
    std::string name, bytes;
    size_t length;  // of the sequence at the first byte; 0 when it is none
  } cases[] = {
      {"ASCII", "A", 1},
      {"NUL", std::string(1, '\0'), 1},
      {"last 1-byte", "\x7F", 1},
      {"lone continuation", "\x80", 0},
      {"C0 is always overlong", "\xC0\x80", 0},
      {"C1 is always overlong", "\xC1\xBF", 0},
      {"first 2-byte, U+0080", "\xC2\x80", 2},
      {"last 2-byte, U+07FF", "\xDF\xBF", 2},
      {"2-byte lead, then ASCII",
       "\xC3"
       "A",
       0},
      {"2-byte lead at the end", "\xC3", 0},
      {"overlong 3-byte", "\xE0\x9F\xBF", 0},
      {"first 3-byte, U+0800", "\xE0\xA0\x80", 3},
      {"last before the surrogates, U+D7FF", "\xED\x9F\xBF", 3},
      {"first surrogate, U+D800", "\xED\xA0\x80", 0},
      {"last surrogate, U+DFFF", "\xED\xBF\xBF", 0},
      {"after the surrogates, U+E000", "\xEE\x80\x80", 3},
      {"U+FFFD", "\xEF\xBF\xBD", 3},
      {"3-byte cut short", "\xE2\x82", 0},
      {"3-byte with a bad third byte",
       "\xE2\x82"
       "A",
       0},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0},
      {"first 4-byte, U+10000", "\xF0\x90\x80\x80", 4},
      {"last code point, U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"beyond Unicode, U+110000", "\xF4\x90\x80\x80", 0},
      {"F5 begins nothing", "\xF5\x80\x80\x80", 0},
      {"FF begins nothing", "\xFF", 0},
      {"4-byte cut short", "\xF0\x9D\x84", 0},
      {"4-byte with a bad fourth byte", "\xF0\x9D\x84\xC3", 0},
  };
  // The two functions differ only where no sequence begins: SequenceLength gives 0, but
  // CharacterLength gives 1, so a loop that advances by it steps over a bad byte instead of
  // standing still.
  for (const Case& c : cases) {
    EXPECT_EQ(util::utf8::SequenceLength(c.bytes, 0), c.length) << c.name;
    EXPECT_EQ(util::utf8::CharacterLength(c.bytes, 0), c.length == 0 ? 1u : c.length) << c.name;
  }
  // A sequence is judged where it starts, not from the start of the text.
  EXPECT_EQ(util::utf8::SequenceLength("ab\xE2\x82\xAC", 2), 3u);
  // Index 3 is the continuation byte 0x82 inside the euro sign, so nothing begins there.
  EXPECT_EQ(util::utf8::SequenceLength("ab\xE2\x82\xAC", 3), 0u);
}

// The count is in characters, not bytes: the text has six characters in twelve bytes, and the
// invalid 0xFF counts as one and is kept unchanged.
TEST(UTF8, FirstCharactersNeverEndsInsideOne) {
  const std::string text =
      "a\xC3\x96\xE2\x82\xAC\xF0\x9D\x84\x9E\xFF"
      "b";  // a Ö € 𝄞 (bad) b
  // The index is the number of characters asked for. The last entry asks for seven of six and gets
  // the whole text.
  const std::string want[] = {"",
                              "a",
                              "a\xC3\x96",
                              "a\xC3\x96\xE2\x82\xAC",
                              "a\xC3\x96\xE2\x82\xAC\xF0\x9D\x84\x9E",
                              "a\xC3\x96\xE2\x82\xAC\xF0\x9D\x84\x9E\xFF",
                              text,
                              text};
  for (size_t n = 0; n < std::size(want); ++n) {
    EXPECT_EQ(util::utf8::FirstCharacters(text, n), want[n]) << n;
  }
}

}  // namespace

// Text conversion between the server's UTF-8 and UTF-16 (the Windows API's text), written out
// so that every platform converts alike.
#include "sys/utf16.h"

#include <cstdint>

namespace sys {
namespace {

// Both directions work one code point at a time: decode it from the source form, append it in the
// target form, step past the units used. Malformed input never makes a conversion fail; it becomes
// U+FFFD and reading goes on.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; sets `length` to the bytes used (1 for an invalid byte,
// which yields U+FFFD).
char32_t decodeOne(std::string_view text, size_t i, size_t& length) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  length = 1;
  if (lead < 0x80) return lead;
  size_t need;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kReplacement;  // continuation byte, C0/C1 overlong lead, or F5..FF
  }
  // The lead itself counts in the remainder, hence <=: E2 82 at the end leaves 2 bytes where 3 are
  // needed. As `length` is still 1, the 82 is then read alone and gives a second U+FFFD.
  if (text.size() - i <= need) return kReplacement;
  for (size_t k = 1; k <= need; ++k) {
    uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return kReplacement;
    value = (value << 6) | (next & 0x3F);
  }
  // The lead ranges alone let some bad values through: E0 80 80 gives 0, below 0x800, and F4 90 80
  // 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return kReplacement;
  length = need + 1;
  return value;
}

// Expects a code point up to 0x10FFFF that is no surrogate; nothing is checked here.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length;
    char32_t c = decodeOne(text, i, length);
    i += length;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Only a starting size: one unit can need three bytes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half is used up here, the high half by the loop's own step.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace sys

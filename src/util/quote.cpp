// Quote: escapes control bytes, invalid UTF-8 and non-printable characters.
#include "util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace util {
namespace {

// Turns arbitrary bytes into printable text with backslash escapes. Quote and Escape both pass the
// text to appendEscaped, which takes one UTF-8 sequence at a time from decodeRune, copies it when
// isPrintable accepts it and escapes it otherwise. Only Quote adds the surrounding double quotes
// and escapes `"` and `\`.
struct Range {
  char32_t lo, hi;
};

// Both ends are inclusive. The binary search in isPrintable needs the ranges ascending and without
// overlap.
constexpr Range kPrintable[] = {
#include "util/printable_table.inc"
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after `r`, so only the one before it can hold `r`. With
  // ranges such as 10-20 and 30-40, 25 lands on the second, and the first ends too early.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns its code point and length, or
// length 0 when the bytes are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  // Tests the bound before reading, so a sequence cut off by the end of the text is refused.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 < 0x80) return {c0, 1};
  // C0 and C1 could only start overlong forms. Without them the lowest result is U+0080 (C2 80),
  // so no range check is needed here.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // E0 9F BF would give 0x7FF, which fits in two bytes and is therefore overlong.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                 char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // The upper bound matters for F4: F4 90 80 80 would give 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

constexpr char kHex[] = "0123456789abcdef";

// Pads with zeros to a fixed width: 7 with two digits gives 07.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends `text` to `out` with what cannot be printed escaped; `delimiters`: `"` and `\` too.
void appendEscaped(std::string& out, std::string_view text, bool delimiters) {
  while (!text.empty()) {
    auto [r, width] = decodeRune(text);
    if (width == 0) {
      out += "\\x";
      // Shows the raw byte, as there is no code point; decoding resumes at the very next byte.
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view raw = text.substr(0, width);
    text.remove_prefix(width);
    if (delimiters && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintable(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

// Backslashes pass through unchanged, so a line feed and a typed \n give the same result.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

}  // namespace util

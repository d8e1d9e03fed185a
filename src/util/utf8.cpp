// UTF-8 sequences: the well-formedness rules of Unicode's table 3-7, byte by byte.
#include "util/utf8.h"

namespace util::utf8 {

size_t SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // The range of the second byte narrows for the leads where the shortest form, the
  // surrogates or the end of Unicode would otherwise slip through.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string_view FirstCharacters(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t taken = 0; taken < n && end < s.size(); ++taken) end += CharacterLength(s, end);
  return s.substr(0, end);
}

}  // namespace util::utf8

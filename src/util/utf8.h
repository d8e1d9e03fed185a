// UTF-8 sequences: where one character ends, and what is not UTF-8 at all.
#pragma once

#include <cstddef>
#include <string_view>

namespace util::utf8 {

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at s[i], or 0 when the bytes
// there are not one: a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or a code point above U+10FFFF. `i` must be within `s`.
size_t SequenceLength(std::string_view s, size_t i);

// The length of the character at s[i] as the printer will see it: a well-formed sequence is one
// character, and so is each byte that is not part of one (it is written as U+FFFD).
inline size_t CharacterLength(std::string_view s, size_t i) {
  size_t n = SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

// The first `n` characters of `s` (all of it when it has fewer), never ending inside one.
std::string_view FirstCharacters(std::string_view s, size_t n);

}  // namespace util::utf8

// Test helper: the ^GFA compression done one hexadecimal row text at a time, with plain string
// passes. A slow, obviously correct model that the packed encoder is checked against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gfa::row_text {

// The repeat-count prefix for a run of `count` >= 2 characters ("" for less): "z" per whole 400,
// then the letter for the twenties (g = 20 ... y = 380), then the letter for the rest (G = 1 ...
// Y = 19).
inline std::string countPrefix(std::size_t count) {
  if (count < 2) return {};
  std::string result(count / 400, 'z');
  std::size_t rest = count % 400;
  if (rest >= 20) {
    result.push_back(static_cast<char>(102 + rest / 20));
    rest %= 20;
  }
  if (rest > 0) result.push_back(static_cast<char>(70 + rest));
  return result;
}

// Trailing "0" run becomes ","; then a trailing "F" run becomes "!".
inline std::string compressTrailingZerosOrOnes(std::string_view text) {
  std::string result(text);
  std::size_t end = result.find_last_not_of('0');
  end = end == std::string::npos ? 0 : end + 1;
  if (end < result.size()) {
    result.resize(end);
    result.push_back(',');
  }
  end = result.find_last_not_of('F');
  end = end == std::string::npos ? 0 : end + 1;
  if (end < result.size()) {
    result.resize(end);
    result.push_back('!');
  }
  return result;
}

// Every run of n >= 2 equal characters becomes its count prefix followed by the character.
inline std::string compressRepeatingCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] == text[i]) ++j;
    result += countPrefix(j - i);
    result.push_back(text[i]);
    i = j;
  }
  return result;
}

// ":" when `row` equals `previous`, else the two compression passes applied to `row`.
inline std::string compress(std::string_view row, std::string_view previous) {
  if (row == previous) return ":";
  return compressRepeatingCharacters(compressTrailingZerosOrOnes(row));
}

}  // namespace gfa::row_text

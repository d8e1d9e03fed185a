// A label as the "label" field of a URL-encoded form, the way a web page posts it.
#pragma once

#include <string>
#include <string_view>

#include "util/base64.h"

namespace testsupport {

// "label=" and `label` in base64, with base64's "+", "/" and "=" escaped as a URL-encoded
// body carries them.
inline std::string LabelField(std::string_view label) {
  std::string out = "label=";
  for (char c : util::EncodeBase64(label)) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "name=" and `value` with every byte percent-encoded, as a URL-encoded body may carry any text.
inline std::string EncodedField(std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(name);
  out += '=';
  for (unsigned char c : value) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace testsupport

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

}  // namespace testsupport

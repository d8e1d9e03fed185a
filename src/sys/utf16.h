// Text conversion between the server's UTF-8 and UTF-16 (the Windows API's text), written out
// so that every platform converts alike.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// UTF-8 to UTF-16. Each byte that does not start a well-formed UTF-8 sequence (stray
// continuation bytes, truncated or overlong sequences, encoded surrogates, values past U+10FFFF)
// becomes one U+FFFD, and decoding goes on with the next byte. NUL characters are kept.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace sys

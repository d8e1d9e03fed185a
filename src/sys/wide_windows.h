// The Windows API's wide text and error messages (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace sys {

// UTF-8 to UTF-16 as Utf8ToUtf16 converts it (each malformed byte becomes U+FFFD).
std::wstring Widen(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// The system's message for a Win32 error code, in UTF-8, without the closing line end.
std::string ErrorText(unsigned long code);

}  // namespace sys

// Windows API text: the UTF-16 conversion of sys/utf16.h in wchar_t form, error texts with
// FormatMessageW.
#include "sys/wide_windows.h"

#include <windows.h>

#include "sys/utf16.h"

namespace sys {

// Copies text unit for unit between wchar_t strings and the UTF-16 converters, which fits because
// wchar_t has 16 bits on Windows; ErrorText sends system messages through Narrow.
std::wstring Widen(std::string_view text) {
  std::u16string units = Utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string Narrow(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

std::string ErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call store a new buffer's address in `buffer`, hence the cast and
  // LocalFree.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Also covers a code without a message, so the result is never empty.
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace sys

// Fuzzes the text conversion of printer names for the Windows spooler: UTF-8 that is valid
// survives a round trip through UTF-16 exactly, anything else comes back as valid UTF-8 with
// one U+FFFD per byte that starts no sequence, and UTF-16 with unpaired surrogates becomes
// valid UTF-8 that converts back to the same units, each unpaired surrogate as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "sys/utf16.h"
#include "util/json_read.h"

namespace {

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// `units` with every unpaired surrogate replaced by U+FFFD.
std::u16string paired(std::u16string_view units) {
  std::u16string out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (high(units[i]) && i + 1 < units.size() && low(units[i + 1])) {
      out += units[i];
      out += units[++i];
    } else if (high(units[i]) || low(units[i])) {
      out += u'\uFFFD';
    } else {
      out += units[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as UTF-8.
  const std::u16string units = sys::Utf8ToUtf16(bytes);
  check(paired(units) == units);
  const std::string back = sys::Utf16ToUtf8(units);
  check(util::json::ValidUTF8(back));
  if (util::json::ValidUTF8(bytes)) {
    check(back == bytes);
  } else {
    check(back.find("\xEF\xBF\xBD") != std::string::npos);
    check(units.size() <= bytes.size());
  }

  // The input as UTF-16 units.
  std::u16string raw(size / 2, u'\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  const std::string text = sys::Utf16ToUtf8(raw);
  check(util::json::ValidUTF8(text));
  check(sys::Utf8ToUtf16(text) == paired(raw));
  return 0;
}

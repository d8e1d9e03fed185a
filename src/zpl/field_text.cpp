// Request text inside ZPL fields: the three bytes that mean something to the printer as escapes.
#include "zpl/field_text.h"

#include <algorithm>

#include "util/utf8.h"

namespace zpl {
namespace {

constexpr std::string_view kSpecial = "^~_";

// Whether `c` must be escaped, or begins (or breaks) a multi-byte sequence.
constexpr bool specialOrNotASCII(char c) {
  return c == '^' || c == '~' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[3] = {'_', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void AppendFieldText(std::string& out, std::string_view text) {
  // Most texts hold none of the three: they are copied in runs, not byte by byte.
  for (;;) {
    size_t at = text.find_first_of(kSpecial);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return;
    appendEscape(out, static_cast<unsigned char>(text[at]));
    text.remove_prefix(at + 1);
  }
}

void AppendUTF8FieldText(std::string& out, std::string_view text) {
  // ASCII runs are copied whole; only the three and the first byte of a sequence stop the copy.
  for (;;) {
    const size_t at = static_cast<size_t>(
        std::find_if(text.begin(), text.end(), specialOrNotASCII) - text.begin());
    out.append(text.substr(0, at));
    if (at == text.size()) return;
    const auto c = static_cast<unsigned char>(text[at]);
    size_t taken = 1;
    if (c < 0x80) {
      appendEscape(out, c);
    } else if (size_t n = util::utf8::SequenceLength(text, at); n != 0) {
      out.append(text.substr(at, n));
      taken = n;
    } else {
      out.append(kReplacement);
    }
    text.remove_prefix(at + taken);
  }
}

}  // namespace zpl

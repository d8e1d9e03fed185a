// Request text inside ZPL fields: the three bytes that mean something to the printer as escapes.
#include "zpl/field_text.h"

namespace zpl {
namespace {

constexpr std::string_view kSpecial = "^~_";

}  // namespace

void AppendFieldText(std::string& out, std::string_view text) {
  // Most texts hold none of the three: they are copied in runs, not byte by byte.
  for (;;) {
    size_t at = text.find_first_of(kSpecial);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(text[at]);
    const char escape[3] = {'_', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escape, sizeof escape);
    text.remove_prefix(at + 1);
  }
}

std::string FieldText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendFieldText(out, text);
  return out;
}

}  // namespace zpl

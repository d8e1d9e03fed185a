// Fuzzes the escaping of request text in ZPL fields: any bytes come out without a command byte,
// every "_" starts an escape, reading the escapes gives the bytes back, and in a packing slip the
// text stays inside its fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/zpl_reader.h"
#include "zpl/field_text.h"
#include "zpl/packlist.h"

namespace {

size_t specials(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '^' || c == '~' || c == '_';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string escaped = "^FD";
  zpl::AppendFieldText(escaped, text);
  if (!escaped.starts_with("^FD")) __builtin_trap();
  std::string_view field = std::string_view(escaped).substr(3);
  if (field.find_first_of("^~") != std::string_view::npos) __builtin_trap();
  // Only the three bytes grow, each by the two hex digits of its escape.
  if (field.size() != text.size() + 2 * specials(text)) __builtin_trap();
  auto decoded = testsupport::DecodeFieldHex(field);
  if (!decoded || *decoded != text) __builtin_trap();
  if (zpl::FieldText(text) != field) __builtin_trap();

  // In a slip, cut or whole, the text is one field's data and adds no command.
  zpl::PackList p;
  p.OrderNumber = std::string(text);
  p.Date = std::string(text);
  p.Items = {{std::string(text), std::string(text), 1, 1}};
  std::string slip = p.Generate();
  if (slip.find('~') != std::string::npos) __builtin_trap();
  if (testsupport::ZplCount(slip, '^', "XA") != 1 || testsupport::ZplCount(slip, '^', "XZ") != 1) {
    __builtin_trap();
  }
  for (const auto& f : testsupport::ZplFields(slip)) {
    if (!f.hex || !f.text) __builtin_trap();
    if (f.origin == "570,245" && *f.text != text) __builtin_trap();
    if (f.origin == "570,275" && *f.text != zpl::Substr(text, 19)) __builtin_trap();
    if (f.origin == "32,510" && *f.text != zpl::Substr(text, 7)) __builtin_trap();
  }
  return 0;
}

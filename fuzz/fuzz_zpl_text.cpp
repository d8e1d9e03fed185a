// Fuzzes the escaping of request text in ZPL fields: any bytes come out without a command byte,
// every "_" starts an escape, reading the escapes gives the bytes back (as UTF-8, each bad byte
// as U+FFFD), and in a packing slip the text stays inside its fields, cut between characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/zpl_reader.h"
#include "util/json_read.h"
#include "util/utf8.h"
#include "zpl/field_text.h"
#include "zpl/packlist.h"

namespace {

size_t specials(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '^' || c == '~' || c == '_';
  return n;
}

// Characters of `s` as a slip counts them: a well-formed sequence or a byte outside one.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += util::utf8::CharacterLength(s, i)) ++n;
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

  // As UTF-8: no command byte, well-formed, and the text itself whenever it was UTF-8.
  std::string utf8;
  zpl::AppendUTF8FieldText(utf8, text);
  if (utf8.find_first_of("^~") != std::string::npos) __builtin_trap();
  auto printed = testsupport::DecodeFieldHex(utf8);
  if (!printed || !util::json::ValidUTF8(*printed)) __builtin_trap();
  if (util::json::ValidUTF8(text) != (*printed == text)) __builtin_trap();
  if (characters(*printed) != characters(text)) __builtin_trap();

  // A cut is a prefix of whole characters: all of the text, or exactly that many characters.
  for (size_t n : {size_t{0}, size_t{2}, size_t{7}, size_t{19}}) {
    std::string_view cut = zpl::Substr(text, n);
    if (!text.starts_with(cut)) __builtin_trap();
    if (cut.size() < text.size() && characters(cut) != n) __builtin_trap();
    if (cut.size() == text.size() && characters(cut) > n) __builtin_trap();
  }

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
  // The slip is UTF-8 exactly when a text it prints is not ASCII.
  const bool nonASCII = std::any_of(slip.begin(), slip.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (slip.starts_with("^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI28^LH0,20\n") != nonASCII) {
    __builtin_trap();
  }
  if (!util::json::ValidUTF8(slip)) __builtin_trap();
  auto written = [](std::string_view t) {
    std::string out;
    zpl::AppendUTF8FieldText(out, t);
    return out;
  };
  for (const auto& f : testsupport::ZplFields(slip)) {
    if (!f.hex || !f.text) __builtin_trap();
    if (f.origin == "570,245" && f.data != written(text)) __builtin_trap();
    if (f.origin == "570,275" && f.data != written(zpl::Substr(text, 19))) __builtin_trap();
    if (f.origin == "32,510" && f.data != written(zpl::Substr(text, 7))) __builtin_trap();
  }
  return 0;
}

// A small ZPL reader for tests: a label's commands in order and its text fields as the printer
// would print them (field hex decoded), written apart from the code that writes ZPL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One command: its prefix, the two characters of its name and the bytes up to the next command.
struct ZplCommand {
  char prefix = '^';  // '^' or '~'
  std::string name;   // "XA", "FO", "FD"; "Ad" for the font command "^AdN,0,0"
  std::string args;
};

// The commands of `zpl` in order, the way the printer splits them: every "^" and every "~"
// starts a command, wherever it stands (inside field data too). Bytes before the first command
// are dropped.
inline std::vector<ZplCommand> ZplCommands(std::string_view zpl) {
  std::vector<ZplCommand> out;
  size_t at = zpl.find_first_of("^~");
  while (at != std::string_view::npos) {
    size_t next = zpl.find_first_of("^~", at + 1);
    std::string_view body =
        zpl.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    ZplCommand c;
    c.prefix = zpl[at];
    c.name = std::string(body.substr(0, 2));
    c.args = std::string(body.substr(std::min<size_t>(2, body.size())));
    out.push_back(std::move(c));
    at = next;
  }
  return out;
}

// How often the command `prefix``name` occurs in `zpl`.
inline size_t ZplCount(std::string_view zpl, char prefix, std::string_view name) {
  size_t n = 0;
  for (const auto& c : ZplCommands(zpl)) n += c.prefix == prefix && c.name == name;
  return n;
}

// Field data under "^FH" with the escape character "_": each "_" and two hex digits (either
// case) is that byte. Nullopt when a "_" does not start such an escape.
inline std::optional<std::string> DecodeFieldHex(std::string_view data) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '_') {
      out.push_back(data[i]);
      continue;
    }
    if (i + 2 >= data.size()) return std::nullopt;
    int high = hex(data[i + 1]), low = hex(data[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// One field with data: where it stands and what it prints.
struct ZplField {
  std::string origin;               // the arguments of its "^FO", "x,y"
  bool hex = false;                 // "^FH" was given
  std::string data;                 // the "^FD" data as written
  std::optional<std::string> text;  // as printed: `data`, decoded under "^FH"; nullopt if invalid
};

// The fields of `zpl` that carry data ("^FD"), in order, each ended by "^FS".
inline std::vector<ZplField> ZplFields(std::string_view zpl) {
  std::vector<ZplField> out;
  ZplField field;
  bool hasData = false;
  for (const auto& c : ZplCommands(zpl)) {
    if (c.prefix != '^') continue;
    if (c.name == "FO") {
      field.origin = c.args;
    } else if (c.name == "FH") {
      field.hex = true;
    } else if (c.name == "FD") {
      field.data = c.args;
      hasData = true;
    } else if (c.name == "FS") {
      if (hasData) {
        field.text = field.hex ? DecodeFieldHex(field.data) : field.data;
        out.push_back(field);
      }
      field = ZplField();
      hasData = false;
    }
  }
  return out;
}

}  // namespace testsupport

// Compact JSON output with HTML-safe string escapes.
#include "util/json_write.h"

#include <fmt/format.h>

namespace util::json {
namespace {

// Builds JSON text by appending straight to a string. Writer puts down brackets, keys and values
// in call order; before a key, a value or an opening bracket, beforeValue uses has_items_ and
// after_key_ to decide whether a comma is due. Keys and string values both go through
// AppendString, which checks non-ASCII bytes with decodeUtf8. The caller must pair each Begin with
// its End and follow each Key with one value.
constexpr std::string_view kHex = "0123456789abcdef";

void appendEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence at the start of `s` (0 when it is not one) and its code
// point. Overlong forms, surrogates and values above U+10FFFF are not valid.
size_t decodeUtf8(std::string_view s, uint32_t& code) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read before the size is looked at, so `s` must not be empty.
  unsigned char c = b(0);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    code = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, code = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, code = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i) & 0x3F);
  }
  // `min` is the lowest code point that needs this length: C0 AF decodes to 0x2F, below 0x80, and
  // is refused as overlong.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t code;
      size_t len = decodeUtf8(text.substr(i), code);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else if (code == 0x2028 || code == 0x2029) {
        appendEscape(out, code);
        i += len;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        appendEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Key calls this too, so the comma lands before the key, and after_key_ keeps the value from
// getting another. With members a and b, Key a marks the object as non-empty, a's value only
// clears after_key_, and Key b writes the comma.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  // Pushed after beforeValue, which has to mark the enclosing container and not this new one.
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Goes through the public calls, so it may follow a Key or be an array element; an empty list
// gives [].
Writer& Writer::StringList(const std::vector<std::string>& values) {
  BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& values) {
  BeginObject();
  for (const auto& [k, v] : values) Key(k).String(v);
  return EndObject();
}

}  // namespace util::json

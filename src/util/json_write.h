// Writing JSON the way every reply and request of the server is written: compact, members in
// the order the caller gives them, strings escaped so the text is safe inside HTML.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

// Appends `text` as a JSON string literal to `out`. `"` and `\` get a backslash; \n \r \t are
// written as such, other control characters as \u00XX; `<`, `>`, `&`, U+2028 and U+2029 as
// \u003c, \u003e, \u0026, \u2028, \u2029 (so the text may be embedded in a page); a byte that
// is not part of valid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view text);

// A compact JSON text built from calls in document order:
//
//   util::json::Writer w;
//   w.BeginObject().Key("Status").String("OK").Key("Message").String("").EndObject();
//   w.Text();  // {"Status":"OK","Message":""}
//
// Commas and colons are placed by the writer; the caller keeps objects and arrays balanced.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // An array of strings.
  Writer& StringList(const std::vector<std::string>& values);
  // An object of strings, keys in ascending byte order (the map's own order).
  Writer& StringMap(const std::map<std::string, std::string>& values);

  const std::string& Text() const& { return out_; }
  std::string Text() && { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: whether a member or element has been written.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace util::json

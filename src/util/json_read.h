// Reading JSON objects into records by the server's JSON rules, shared by every reader.
//
// The rules: object keys are matched to field keys regardless of ASCII letter case, an exact
// match preferred (when an object holds the exact key of a field, keys that match that field
// only by case folding are not taken and are ignored); keys that match no field are ignored;
// a key repeated takes its last value; `null` leaves a field as it was; every other value must
// have the field's JSON type. A wrong type is reported (the first one found, with its field)
// while the rest of the object is still read, the mistyped field keeping its value, so a
// reader can either refuse the whole input or keep what was read, as its callers need.
// Invalid UTF-8 inside strings is replaced by U+FFFD; nesting deeper than 10000 is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

// A parsed JSON value that keeps object members in document order, duplicates included.
struct Member;
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents, or a number's literal text
  std::vector<Value> items;
  std::vector<Member> members;
  // Where the value begins in the text it was parsed from, in bytes (the text after invalid
  // UTF-8 was replaced, see above).
  size_t offset = 0;
};
struct Member {
  std::string key;
  Value value;
};

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

// Parses exactly one JSON value surrounded by optional white space. A byte-order mark or
// anything but white space after the value is an error.
[[nodiscard]] std::expected<Value, std::string> Parse(std::string_view text);

// Parses the first JSON value of `text` and ignores whatever follows it (the way a stream
// decoder reads one value from a request body).
[[nodiscard]] std::expected<Value, std::string> ParseFirst(std::string_view text);

class Fields;
namespace detail {
struct Context;
using Decode = std::function<void(const Value&, Context&)>;
// Reads an object (or null) into `fields`; used by the nested helpers below.
void ReadObject(const Fields& fields, const Value& value, Context& ctx);
void Mismatch(Context& ctx, const Value& value, const std::string& type);
}  // namespace detail

// The fields of one record: each binds a JSON key to a destination that must outlive the
// Fields. Build it with the chained calls, then Read.
//
//   configuration::Config c;
//   util::json::Fields f("Config");
//   f.Text("host", c.Host).Int32("heart_beat_interval", c.HeartBeatInterval);
//   auto ok = util::json::ReadText(text, f);
class Fields {
 public:
  // `record` names the record in error texts ("... into field Config.port ...").
  explicit Fields(std::string record) : record_(std::move(record)) {}

  Fields& Text(std::string key, std::string& out);
  Fields& Bool(std::string key, bool& out);
  // An integer literal within the signed 32-bit range; fractions and exponents are refused.
  Fields& Int32(std::string key, int32_t& out);
  // Any JSON number that fits a double.
  Fields& Float64(std::string key, double& out);
  // An array of strings; a null element reads as "".
  Fields& TextList(std::string key, std::vector<std::string>& out);
  // An object whose values are strings (keys kept exactly); a null value reads as "".
  Fields& TextMap(std::string key, std::map<std::string, std::string>& out);
  // An array of such objects; a null element reads as an empty map.
  Fields& TextMapList(std::string key, std::vector<std::map<std::string, std::string>>& out);

  // A nested record: `describe(fields, record)` binds the fields of a fresh T, which replaces
  // `out` once read. `record` names T in error texts.
  template <typename T>
  Fields& Object(std::string key, T& out, std::string record,
                 std::function<void(Fields&, T&)> describe) {
    return add(std::move(key), [&out, record, describe](const Value& v, detail::Context& ctx) {
      if (v.kind == Value::Kind::Null) return;
      if (v.kind != Value::Kind::Object) return detail::Mismatch(ctx, v, record);
      T fresh{};
      Fields inner(record);
      describe(inner, fresh);
      detail::ReadObject(inner, v, ctx);
      out = std::move(fresh);
    });
  }

  // An array of nested records; a null element is a default T.
  template <typename T>
  Fields& ObjectList(std::string key, std::vector<T>& out, std::string record,
                     std::function<void(Fields&, T&)> describe) {
    return add(std::move(key), [&out, record, describe](const Value& v, detail::Context& ctx) {
      if (v.kind == Value::Kind::Null) return;
      if (v.kind != Value::Kind::Array) return detail::Mismatch(ctx, v, "[]" + record);
      std::vector<T> list;
      list.reserve(v.items.size());
      for (const Value& item : v.items) {
        T fresh{};
        if (item.kind == Value::Kind::Object) {
          Fields inner(record);
          describe(inner, fresh);
          detail::ReadObject(inner, item, ctx);
        } else if (item.kind != Value::Kind::Null) {
          detail::Mismatch(ctx, item, record);
        }
        list.push_back(std::move(fresh));
      }
      out = std::move(list);
    });
  }

  // Reads `value`, which must be an object or null (null reads like {}), into the bound
  // destinations. Returns the first type mismatch; the other fields are read all the same.
  [[nodiscard]] std::expected<void, std::string> Read(const Value& value) const;

  const std::string& Record() const { return record_; }

 private:
  friend void detail::ReadObject(const Fields&, const Value&, detail::Context&);
  struct Field {
    std::string key;
    detail::Decode decode;
  };
  Fields& add(std::string key, detail::Decode decode);

  std::string record_;
  std::vector<Field> fields_;
};

// Parse(text) then Read into `fields`. A syntax error fills nothing.
[[nodiscard]] std::expected<void, std::string> ReadText(std::string_view text,
                                                        const Fields& fields);

// A failure to read a text and where it lies: a 1-based line (lines end with "\n") and a
// 1-based column counted in bytes.
struct TextError {
  std::string message;
  size_t line = 1;
  size_t column = 1;
};

// ReadText that also tells where the failure lies: for a syntax error the byte where the
// parser stopped (the message then without the parser's own "parse error at line L, column C: "
// prefix), for a wrong type the first byte of the mistyped value. For people who fix the text
// by hand, such as the configuration editor's users.
[[nodiscard]] std::expected<void, TextError> ReadTextAt(std::string_view text,
                                                        const Fields& fields);

// ParseFirst(text) then Read into `fields`.
[[nodiscard]] std::expected<void, std::string> ReadFirstValue(std::string_view text,
                                                              const Fields& fields);

// What the first JSON value of a text holds, counted without building it, so that a reader of
// outside input can refuse one past its bounds before it costs more than the text itself.
struct Census {
  size_t values = 0;  // every value, containers and their contents
  // For each asked key, the number of elements of the array that reading a record from the
  // top-level object would put in that field (a list field bound to the key; keys of the
  // record's other fields never differ from it by letter case alone): the last array member
  // under the exact key, else under a key equal but for letter case; 0 when there is none.
  std::vector<size_t> lists;
};

// Counts the first value of `text` as ParseFirst reads it; the same error when ParseFirst
// fails. Memory: a copy of the text when it holds invalid UTF-8, and a few bytes per level of
// nesting.
[[nodiscard]] std::expected<Census, std::string> CountFirstValue(
    std::string_view text, const std::vector<std::string>& listKeys);

// ReadFirstValue that builds no more than `maxValues` values, counting the text in the same pass
// into `census` (filled whenever the text parses). Past the bound it stops building, reads
// nothing into `fields` and succeeds: census.values > maxValues tells the caller so. Memory: the
// values within the bound, as ReadFirstValue holds them, and what CountFirstValue needs.
[[nodiscard]] std::expected<void, std::string> ReadFirstValueWithin(
    std::string_view text, const Fields& fields, size_t maxValues,
    const std::vector<std::string>& listKeys, Census& census);

}  // namespace util::json

// Reading JSON objects into records by the server's JSON rules, shared by every reader.
#include "util/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace util::json {

namespace detail {

// What the readers of one input share: the first mismatch and where reading stands, for
// error texts in the familiar "cannot unmarshal X into field R.path of type T" form.
struct Context {
  std::string firstError;
  std::string record;
  std::vector<std::string> path;
};

}  // namespace detail

namespace {

constexpr size_t kMaxDepth = 10000;

// Builds a Value tree from the parser's events, keeping every object member in order.
class TreeBuilder : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return scalar(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override { return number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& literal) override { return number(literal); }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    if (error_.empty()) {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (!what.empty() && what[0] == '[') {
        size_t end = what.find("] ");
        if (end != std::string::npos) what.erase(0, end + 2);
      }
      error_ = what;
    }
    return false;
  }

  std::string error_;
  Value root_;

 private:
  bool number(std::string literal) {
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(literal);
    return scalar(std::move(v));
  }
  bool scalar(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(Member{std::move(keys_.back()), std::move(v)});
    }
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return scalar(std::move(v));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Replaces each invalid UTF-8 byte with U+FFFD, as lenient JSON decoders do inside strings
// (outside strings such bytes are syntax errors either way).
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text, bool strict) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The parser library would skip a byte-order mark; the format does not allow one.
    return std::unexpected(std::string("invalid character 'ï' looking for beginning of value"));
  }
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = sanitizeUTF8(text);
    text = fixed;
  }
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, strict);
  if (!ok) {
    if (builder.error_.empty()) builder.error_ = "invalid JSON";
    return std::unexpected(builder.error_);
  }
  return std::move(builder.root_);
}

std::string kindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldASCII(a[i]) != foldASCII(b[i])) return false;
  }
  return true;
}

void mismatchText(detail::Context& ctx, std::string valueText, const std::string& type) {
  if (!ctx.firstError.empty()) return;
  std::string field;
  for (const auto& p : ctx.path) {
    if (!field.empty()) field += '.';
    field += p;
  }
  ctx.firstError = "json: cannot unmarshal " + valueText + " into field " + ctx.record + "." +
                   field + " of type " + type;
}

// Reads a string-valued element of a list or map; null and mistyped elements read as "".
std::string textElement(const Value& v, detail::Context& ctx) {
  if (v.kind == Value::Kind::String) return v.text;
  if (v.kind != Value::Kind::Null) detail::Mismatch(ctx, v, "string");
  return "";
}

std::map<std::string, std::string> textMap(const Value& v, detail::Context& ctx) {
  std::map<std::string, std::string> m;
  for (const Member& member : v.members) m[member.key] = textElement(member.value, ctx);
  return m;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace detail {

void Mismatch(Context& ctx, const Value& value, const std::string& type) {
  mismatchText(ctx, kindName(value), type);
}

void ReadObject(const Fields& fields, const Value& value, Context& ctx) {
  if (value.kind != Value::Kind::Object) return;
  const auto& table = fields.fields_;
  // Which field each member goes to: an exact key first, else the first field whose key
  // matches ignoring case.
  std::vector<int> target(value.members.size(), -1);
  std::vector<bool> exact(value.members.size(), false);
  std::vector<bool> hasExact(table.size(), false);
  for (size_t m = 0; m < value.members.size(); ++m) {
    const std::string& key = value.members[m].key;
    for (size_t f = 0; f < table.size(); ++f) {
      if (table[f].key == key) {
        target[m] = static_cast<int>(f);
        exact[m] = true;
        hasExact[f] = true;
        break;
      }
    }
    if (target[m] >= 0) continue;
    for (size_t f = 0; f < table.size(); ++f) {
      if (equalFold(table[f].key, key)) {
        target[m] = static_cast<int>(f);
        break;
      }
    }
  }
  std::string savedRecord = ctx.record;
  for (size_t m = 0; m < value.members.size(); ++m) {
    int f = target[m];
    if (f < 0) continue;
    if (hasExact[f] && !exact[m]) continue;
    ctx.record = fields.record_;
    ctx.path.push_back(table[f].key);
    table[f].decode(value.members[m].value, ctx);
    ctx.path.pop_back();
  }
  ctx.record = savedRecord;
}

}  // namespace detail

Fields& Fields::add(std::string key, detail::Decode decode) {
  fields_.push_back(Field{std::move(key), std::move(decode)});
  return *this;
}

Fields& Fields::Text(std::string key, std::string& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::String) return detail::Mismatch(ctx, v, "string");
    out = v.text;
  });
}

Fields& Fields::Bool(std::string key, bool& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Bool) return detail::Mismatch(ctx, v, "bool");
    out = v.boolean;
  });
}

Fields& Fields::Int32(std::string key, int32_t& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Number) return detail::Mismatch(ctx, v, "int32");
    int64_t n = 0;
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last || n < std::numeric_limits<int32_t>::min() ||
        n > std::numeric_limits<int32_t>::max()) {
      return mismatchText(ctx, "number " + v.text, "int32");
    }
    out = static_cast<int32_t>(n);
  });
}

Fields& Fields::Float64(std::string key, double& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Number) return detail::Mismatch(ctx, v, "float64");
    // strtod: the literal is plain JSON, and an underflow to 0 is acceptable, an overflow not.
    double d = std::strtod(v.text.c_str(), nullptr);
    if (std::isinf(d)) return mismatchText(ctx, "number " + v.text, "float64");
    out = d;
  });
}

Fields& Fields::TextList(std::string key, std::vector<std::string>& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Array) return detail::Mismatch(ctx, v, "[]string");
    std::vector<std::string> list;
    for (const Value& item : v.items) list.push_back(textElement(item, ctx));
    out = std::move(list);
  });
}

Fields& Fields::TextMap(std::string key, std::map<std::string, std::string>& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Object) return detail::Mismatch(ctx, v, "map[string]string");
    out = textMap(v, ctx);
  });
}

Fields& Fields::TextMapList(std::string key, std::vector<std::map<std::string, std::string>>& out) {
  return add(std::move(key), [&out](const Value& v, detail::Context& ctx) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Array) {
      return detail::Mismatch(ctx, v, "[]map[string]string");
    }
    std::vector<std::map<std::string, std::string>> list;
    for (const Value& item : v.items) {
      if (item.kind == Value::Kind::Object) {
        list.push_back(textMap(item, ctx));
      } else {
        if (item.kind != Value::Kind::Null) detail::Mismatch(ctx, item, "map[string]string");
        list.emplace_back();
      }
    }
    out = std::move(list);
  });
}

[[nodiscard]] std::expected<void, std::string> Fields::Read(const Value& value) const {
  if (value.kind != Value::Kind::Object && value.kind != Value::Kind::Null) {
    return std::unexpected("json: cannot unmarshal " + kindName(value) + " into value of type " +
                           record_);
  }
  detail::Context ctx;
  detail::ReadObject(*this, value, ctx);
  if (!ctx.firstError.empty()) return std::unexpected(ctx.firstError);
  return {};
}

[[nodiscard]] std::expected<Value, std::string> Parse(std::string_view text) {
  return parse(text, true);
}

[[nodiscard]] std::expected<Value, std::string> ParseFirst(std::string_view text) {
  return parse(text, false);
}

[[nodiscard]] std::expected<void, std::string> ReadText(std::string_view text,
                                                        const Fields& fields) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return fields.Read(*v);
}

[[nodiscard]] std::expected<void, std::string> ReadFirstValue(std::string_view text,
                                                              const Fields& fields) {
  auto v = ParseFirst(text);
  if (!v) return std::unexpected(v.error());
  return fields.Read(*v);
}

}  // namespace util::json

// Reading JSON objects into records by the server's JSON rules, shared by every reader.
#include "util/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace util::json {

namespace detail {

// What the readers of one input share: the first mismatch and where reading stands, for
// error texts in the familiar "cannot unmarshal X into field R.path of type T" form.
struct Context {
  std::string firstError;
  size_t errorOffset = 0;  // where the value of the first error begins
  std::string record;
  std::vector<std::string> path;
};

}  // namespace detail

namespace {

constexpr size_t kMaxDepth = 10000;

// Follows the bytes the parser reads to know where each token begins, so that values can say
// where they stand in the text. The parser reads a number's first byte after it, which may
// already begin the next token.
class TokenTracker {
 public:
  void Feed(size_t offset, char c) {
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        inWord_ = false;
        punctuation_ = false;
        return;
      case '"':
        inString_ = true;
        [[fallthrough]];
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
        begin(offset);
        inWord_ = false;
        punctuation_ = true;
        return;
      default:
        if (!inWord_) begin(offset);
        inWord_ = true;
        punctuation_ = false;
    }
  }
  // The start of the token read last (a string, literal, bracket...).
  size_t TokenStart() const { return start_; }
  // The start of the number just read, whose following byte has been read too.
  size_t NumberStart() const { return punctuation_ ? previousStart_ : start_; }

 private:
  void begin(size_t offset) {
    previousStart_ = start_;
    start_ = offset;
  }
  size_t start_ = 0;
  size_t previousStart_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  bool inWord_ = false;       // within a literal or number
  bool punctuation_ = false;  // the last byte began a string or was a bracket, comma or colon
};

// The parser's view of the text: each byte read is shown to the tracker first.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char* base, TokenTracker* tracker)
      : at_(at), base_(base), tracker_(tracker) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    tracker_->Feed(static_cast<size_t>(at_ - base_), *at_);
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* base_;
  TokenTracker* tracker_;
};

// A failed parse or read, with the byte offset it concerns.
struct Failure {
  std::string message;
  size_t offset = 0;
};

// The parser's events, with the first error kept in the house's words.
class Handler : public nlohmann::json::json_sax_t {
 public:
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception& ex) override {
    if (error_.empty()) {
      // `position` counts the bytes read, the offending one included.
      errorOffset_ = position > 0 ? position - 1 : 0;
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
  size_t errorOffset_ = 0;
};

// Builds a Value tree from the parser's events, keeping every object member in order.
class TreeBuilder : public Handler {
 public:
  explicit TreeBuilder(const TokenTracker& tracker) : tracker_(tracker) {}

  bool null() override {
    Value v;
    v.offset = tracker_.TokenStart();
    return scalar(std::move(v));
  }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    v.offset = tracker_.TokenStart();
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override { return number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& literal) override { return number(literal); }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    v.offset = tracker_.TokenStart();
    return scalar(std::move(v));
  }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }

  // Frees what was built; nothing more may be built after.
  void Drop() {
    std::vector<Value>().swap(stack_);
    std::vector<std::string>().swap(keys_);
    root_ = Value{};
  }

  Value root_;

 private:
  bool number(std::string literal) {
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(literal);
    v.offset = tracker_.NumberStart();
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
      errorOffset_ = tracker_.TokenStart();
      return false;
    }
    Value v;
    v.kind = kind;
    v.offset = tracker_.TokenStart();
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

  const TokenTracker& tracker_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

bool equalFold(std::string_view a, std::string_view b);

// Counts what the parser reads without keeping it: every value, and the length of the array
// each asked field of the top-level object would read (see Census). Holds one small frame per
// level of nesting.
class Counter : public Handler {
 public:
  // `tracker`, where given, places a depth error.
  explicit Counter(const std::vector<std::string>& keys, const TokenTracker* tracker = nullptr)
      : tracker_(tracker),
        keys_(keys),
        member_(keys.size(), Match::kNone),
        hasExact_(keys.size(), false),
        exact_(keys.size(), 0),
        folded_(keys.size(), 0) {}

  // A scalar under an asked key leaves the list as it was (null), or does not fit it.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    if (stack_.size() != 1 || !rootObject_) return true;
    for (size_t i = 0; i < keys_.size(); ++i) {
      member_[i] = k == keys_[i]            ? Match::kExact
                   : equalFold(k, keys_[i]) ? Match::kFolded
                                            : Match::kNone;
      if (member_[i] == Match::kExact) hasExact_[i] = true;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override {
    // An array that is a member of the top-level object: the asked fields it goes to take it.
    if (stack_.size() == 2 && rootObject_) {
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (member_[i] == Match::kExact) exact_[i] = stack_.back().elements;
        if (member_[i] == Match::kFolded) folded_[i] = stack_.back().elements;
      }
    }
    return close();
  }

  size_t Values() const { return values_; }

  Census Result() const {
    Census c;
    c.values = values_;
    for (size_t i = 0; i < keys_.size(); ++i) {
      c.lists.push_back(hasExact_[i] ? exact_[i] : folded_[i]);
    }
    return c;
  }

 private:
  enum class Match { kNone, kExact, kFolded };
  struct Frame {
    size_t elements = 0;
  };

  bool value() {
    ++values_;
    if (!stack_.empty()) ++stack_.back().elements;
    return true;
  }
  bool open(bool array) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      if (tracker_ != nullptr) errorOffset_ = tracker_->TokenStart();
      return false;
    }
    if (stack_.empty()) rootObject_ = !array;
    value();
    stack_.push_back(Frame{});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const TokenTracker* tracker_;
  const std::vector<std::string>& keys_;
  std::vector<Match> member_;  // how the current top-level key matches each asked one
  std::vector<bool> hasExact_;
  std::vector<size_t> exact_;   // the last array under the exact key
  std::vector<size_t> folded_;  // the last array under a key equal but for letter case
  std::vector<Frame> stack_;
  bool rootObject_ = false;
  size_t values_ = 0;
};

// Builds the tree while it holds at most `maxValues` values, counting all the way; past the
// bound what was built is freed and only the count goes on.
class BoundedBuilder : public Handler {
 public:
  BoundedBuilder(const TokenTracker& tracker, const std::vector<std::string>& keys,
                 size_t maxValues)
      : builder_(tracker), counter_(keys, &tracker), maxValues_(maxValues) {}

  bool null() override {
    return both([](Handler& h) { return h.null(); });
  }
  bool boolean(bool b) override {
    return both([b](Handler& h) { return h.boolean(b); });
  }
  bool number_integer(number_integer_t n) override {
    return both([n](Handler& h) { return h.number_integer(n); });
  }
  bool number_unsigned(number_unsigned_t n) override {
    return both([n](Handler& h) { return h.number_unsigned(n); });
  }
  bool number_float(number_float_t n, const string_t& literal) override {
    return both([n, &literal](Handler& h) { return h.number_float(n, literal); });
  }
  // The counter only looks at a string or key; the builder then takes it.
  bool string(string_t& text) override {
    return both([&text](Handler& h) { return h.string(text); });
  }
  bool start_object(std::size_t n) override {
    return both([n](Handler& h) { return h.start_object(n); });
  }
  bool key(string_t& k) override {
    return both([&k](Handler& h) { return h.key(k); });
  }
  bool end_object() override {
    return both([](Handler& h) { return h.end_object(); });
  }
  bool start_array(std::size_t n) override {
    return both([n](Handler& h) { return h.start_array(n); });
  }
  bool end_array() override {
    return both([](Handler& h) { return h.end_array(); });
  }

  // The tree, when the text stayed within the bound.
  bool Built() const { return building_; }
  const Value& Root() const { return builder_.root_; }
  Census Counted() const { return counter_.Result(); }

 private:
  template <typename Event>
  bool both(const Event& event) {
    if (!event(counter_)) return failed(counter_);
    if (building_ && counter_.Values() > maxValues_) {
      builder_.Drop();
      building_ = false;
    }
    if (building_ && !event(builder_)) return failed(builder_);
    return true;
  }
  bool failed(const Handler& h) {
    error_ = h.error_;
    errorOffset_ = h.errorOffset_;
    return false;
  }

  TreeBuilder builder_;
  Counter counter_;
  size_t maxValues_;
  bool building_ = true;
};

// Replaces each invalid UTF-8 byte with U+FFFD, as lenient JSON decoders do inside strings
// (outside strings such bytes are syntax errors either way).
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::SequenceLength(s, i);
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

// The text the parser reads: `text` itself, or a copy in `fixed` with invalid UTF-8 replaced.
std::string_view parsedText(std::string_view text, std::string& fixed) {
  if (ValidUTF8(text)) return text;
  fixed = sanitizeUTF8(text);
  return fixed;
}

// Runs the parser over `text`, which parsedText has made valid UTF-8, into `handler`; the
// failure with its offset in `text`.
[[nodiscard]] std::expected<void, Failure> run(std::string_view text, bool strict,
                                               TokenTracker& tracker, Handler& handler) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The parser library would skip a byte-order mark; the format does not allow one.
    return std::unexpected(Failure{"invalid character 'ï' looking for beginning of value", 0});
  }
  const char* base = text.data();
  bool ok = nlohmann::json::sax_parse(TrackingIterator(base, base, &tracker),
                                      TrackingIterator(base + text.size(), base, nullptr), &handler,
                                      nlohmann::json::input_format_t::json, strict);
  if (!ok) {
    if (handler.error_.empty()) handler.error_ = "invalid JSON";
    return std::unexpected(Failure{handler.error_, std::min(handler.errorOffset_, text.size())});
  }
  return {};
}

// Parses `text`, which parsedText has made valid UTF-8; offsets count in it.
[[nodiscard]] std::expected<Value, Failure> parseValid(std::string_view text, bool strict) {
  TokenTracker tracker;
  TreeBuilder builder(tracker);
  if (auto ran = run(text, strict, tracker, builder); !ran) return std::unexpected(ran.error());
  return std::move(builder.root_);
}

[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text, bool strict) {
  std::string fixed;
  auto v = parseValid(parsedText(text, fixed), strict);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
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

void mismatchText(detail::Context& ctx, const Value& value, std::string valueText,
                  const std::string& type) {
  if (!ctx.firstError.empty()) return;
  ctx.errorOffset = value.offset;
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
    size_t n = utf8::SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace detail {

void Mismatch(Context& ctx, const Value& value, const std::string& type) {
  mismatchText(ctx, value, kindName(value), type);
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
      return mismatchText(ctx, v, "number " + v.text, "int32");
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
    if (std::isinf(d)) return mismatchText(ctx, v, "number " + v.text, "float64");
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

namespace {

// Fields::Read, keeping where the first mismatch lies.
[[nodiscard]] std::expected<void, Failure> readFields(const Fields& fields, const Value& value) {
  if (value.kind != Value::Kind::Object && value.kind != Value::Kind::Null) {
    return std::unexpected(Failure{
        "json: cannot unmarshal " + kindName(value) + " into value of type " + fields.Record(),
        value.offset});
  }
  detail::Context ctx;
  detail::ReadObject(fields, value, ctx);
  if (!ctx.firstError.empty()) return std::unexpected(Failure{ctx.firstError, ctx.errorOffset});
  return {};
}

// The 1-based line and byte column of `offset` in `text`.
TextError located(std::string message, std::string_view text, size_t offset) {
  TextError e{std::move(message)};
  std::string_view before = text.substr(0, offset);
  size_t lineStart = before.rfind('\n');
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  e.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  e.column = offset - lineStart + 1;
  return e;
}

// The parser's message without its own "parse error at line L, column C: " prefix, which a
// TextError says apart.
std::string withoutPosition(std::string message) {
  if (message.starts_with("parse error at line ")) {
    size_t colon = message.find(": ");
    if (colon != std::string::npos) message.erase(0, colon + 2);
  }
  return message;
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> Fields::Read(const Value& value) const {
  auto read = readFields(*this, value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return {};
}

[[nodiscard]] std::expected<void, TextError> ReadTextAt(std::string_view text,
                                                        const Fields& fields) {
  std::string fixed;
  std::string_view parsed = parsedText(text, fixed);
  auto v = parseValid(parsed, true);
  if (!v) {
    return std::unexpected(
        located(withoutPosition(std::move(v.error().message)), parsed, v.error().offset));
  }
  auto read = readFields(fields, *v);
  if (!read)
    return std::unexpected(located(std::move(read.error().message), parsed, read.error().offset));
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

[[nodiscard]] std::expected<Census, std::string> CountFirstValue(
    std::string_view text, const std::vector<std::string>& listKeys) {
  std::string fixed;
  TokenTracker tracker;
  Counter counter(listKeys);
  if (auto ran = run(parsedText(text, fixed), false, tracker, counter); !ran) {
    return std::unexpected(std::move(ran.error().message));
  }
  return counter.Result();
}

[[nodiscard]] std::expected<void, std::string> ReadFirstValueWithin(
    std::string_view text, const Fields& fields, size_t maxValues,
    const std::vector<std::string>& listKeys, Census& census) {
  std::string fixed;
  TokenTracker tracker;
  BoundedBuilder builder(tracker, listKeys, maxValues);
  if (auto ran = run(parsedText(text, fixed), false, tracker, builder); !ran) {
    return std::unexpected(std::move(ran.error().message));
  }
  census = builder.Counted();
  if (!builder.Built()) return {};
  return fields.Read(builder.Root());
}

[[nodiscard]] std::expected<void, std::string> ReadFirstValue(std::string_view text,
                                                              const Fields& fields) {
  auto v = ParseFirst(text);
  if (!v) return std::unexpected(v.error());
  return fields.Read(*v);
}

}  // namespace util::json

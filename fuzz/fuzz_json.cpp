// Fuzzes the JSON reader alone: a value it accepts writes back to text that reads as the same
// tree, every string it yields is valid UTF-8, the first-value reading agrees with the whole-text
// reading, binding the tree to fields of every kind fails only with a type mismatch, and counting
// the text agrees with reading it (the same error, values and list lengths).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.h"
#include "util/json_write.h"

namespace {

using util::json::Value;

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

// The tree as compact JSON text; numbers keep the literal the reader saw.
void write(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += v.text;
      return;
    case Value::Kind::String:
      util::json::AppendString(out, v.text);
      return;
    case Value::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        write(v.items[i], out);
      }
      out.push_back(']');
      return;
    case Value::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        util::json::AppendString(out, v.members[i].key);
        out.push_back(':');
        write(v.members[i].value, out);
      }
      out.push_back('}');
      return;
  }
}

bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) {
      return false;
    }
  }
  return true;
}

void checkStrings(const Value& v) {
  if (v.kind == Value::Kind::String) check(util::json::ValidUTF8(v.text));
  for (const auto& item : v.items) checkStrings(item);
  for (const auto& m : v.members) {
    check(util::json::ValidUTF8(m.key));
    checkStrings(m.value);
  }
}

struct Inner {
  std::string name;
  int32_t count = 0;
};

// Every value of the tree, containers included.
size_t countValues(const Value& v) {
  size_t n = 1;
  for (const auto& item : v.items) n += countValues(item);
  for (const auto& m : v.members) n += countValues(m.value);
  return n;
}

// Binds one field of every kind, under keys a fuzzer finds quickly; the lengths of the lists
// read ("l", "ml", "ol").
std::vector<size_t> bindAll(const Value& v) {
  std::string text;
  bool flag = false;
  int32_t whole = 0;
  double real = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::vector<std::map<std::string, std::string>> maps;
  Inner inner;
  std::vector<Inner> inners;
  util::json::Fields f("Record");
  auto describe = [](util::json::Fields& g, Inner& in) {
    g.Text("n", in.name).Int32("c", in.count);
  };
  f.Text("s", text)
      .Bool("b", flag)
      .Int32("i", whole)
      .Float64("f", real)
      .TextList("l", list)
      .TextMap("m", map)
      .TextMapList("ml", maps)
      .Object<Inner>("o", inner, "Inner", describe)
      .ObjectList<Inner>("ol", inners, "Inner", describe);
  auto read = f.Read(v);
  if (!read) check(read.error().starts_with("json: cannot unmarshal "));
  // What was read came from the tree, so it is valid UTF-8 as well.
  check(util::json::ValidUTF8(text));
  for (const auto& s : list) check(util::json::ValidUTF8(s));
  return {list.size(), maps.size(), inners.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto whole = util::json::Parse(input);
  auto first = util::json::ParseFirst(input);
  if (whole) {
    check(first.has_value() && same(*whole, *first));
    checkStrings(*whole);
    std::string text;
    write(*whole, text);
    auto again = util::json::Parse(text);
    check(again.has_value() && same(*whole, *again));
    bindAll(*whole);
  } else {
    check(!whole.error().empty());
  }
  auto counted = util::json::CountFirstValue(input, {"l", "ml", "ol"});
  if (first) {
    checkStrings(*first);
    const std::vector<size_t> lists = bindAll(*first);
    check(counted.has_value() && counted->values == countValues(*first));
    check(counted->lists == lists);
  } else {
    check(!counted.has_value() && counted.error() == first.error());
  }
  return 0;
}

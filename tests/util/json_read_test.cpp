// The JSON reading rules: one table of inputs and the record each one yields.
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Sub {
  std::string Code;
};

struct Rec {
  std::string name;
  bool flag = false;
  int32_t n = 0;
  double x = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> m;
  std::vector<std::map<std::string, std::string>> maps;
  Sub sub;
  std::vector<Sub> subs;
};

void describeSub(util::json::Fields& f, Sub& s) { f.Text("code", s.Code); }

util::json::Fields fieldsOf(Rec& r) {
  util::json::Fields f("Rec");
  f.Text("name", r.name)
      .Bool("flag", r.flag)
      .Int32("n", r.n)
      .Float64("x", r.x)
      .TextList("list", r.list)
      .TextMap("m", r.m)
      .TextMapList("maps", r.maps)
      .Object<Sub>("sub", r.sub, "Sub", describeSub)
      .ObjectList<Sub>("subs", r.subs, "Sub", describeSub);
  return f;
}

std::string renderMap(const std::map<std::string, std::string>& m) {
  std::string s = "{";
  for (const auto& [k, v] : m) s += (s.size() > 1 ? "," : "") + k + ":" + v;
  return s + "}";
}

// The fields that differ from their defaults, in a compact text.
std::string render(const Rec& r) {
  std::vector<std::string> parts;
  if (!r.name.empty()) parts.push_back("name=" + r.name);
  if (r.flag) parts.push_back("flag=1");
  if (r.n != 0) parts.push_back("n=" + std::to_string(r.n));
  if (r.x != 0) parts.push_back("x=" + std::to_string(r.x));
  if (!r.list.empty()) {
    std::string s = "list=[";
    for (size_t i = 0; i < r.list.size(); ++i) s += (i ? "," : "") + r.list[i];
    parts.push_back(s + "]");
  }
  if (!r.m.empty()) parts.push_back("m=" + renderMap(r.m));
  if (!r.maps.empty()) {
    std::string s = "maps=[";
    for (size_t i = 0; i < r.maps.size(); ++i) s += (i ? "," : "") + renderMap(r.maps[i]);
    parts.push_back(s + "]");
  }
  if (!r.sub.Code.empty()) parts.push_back("sub=" + r.sub.Code);
  if (!r.subs.empty()) {
    std::string s = "subs=[";
    for (size_t i = 0; i < r.subs.size(); ++i) s += (i ? "," : "") + r.subs[i].Code;
    parts.push_back(s + "]");
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

struct Case {
  std::string json;
  std::string want;   // render() of the record after reading
  std::string error;  // "" when reading must succeed, else a part of the error text
  bool firstValue = false;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Empty input shapes.
      {"{}", "", ""},
      {"null", "", ""},
      {" \t\r\n{\"name\":\"a\"} \n", "name=a", ""},
      // Key matching.
      {R"({"NAME":"a"})", "name=a", ""},
      {R"({"nAmE":"a"})", "name=a", ""},
      {R"({"name":"a","name":"b"})", "name=b", ""},
      {R"({"Name":"b","name":"a"})", "name=a", ""},
      {R"({"name":"a","Name":"b"})", "name=a", ""},
      {R"({"Name":"a","NAME":"b"})", "name=b", ""},
      {R"({"name ":"a","nam":"b"})", "", ""},
      {R"({"other":[1,{"x":true}],"name":"a","more":null})", "name=a", ""},
      {R"({"SUBS":[{"CODE":"q"}]})", "subs=[q]", ""},
      // null leaves the field.
      {R"({"name":null,"flag":null,"n":null,"list":null,"m":null,"maps":null,"sub":null})", "", ""},
      {R"({"name":"a","name":null})", "name=a", ""},
      {R"({"m":{"a":"1"},"m":null})", "m={a:1}", ""},
      // Types of plain fields.
      {R"({"name":5})", "", "cannot unmarshal number into field Rec.name of type string"},
      {R"({"name":true})", "", "cannot unmarshal bool into field Rec.name"},
      {R"({"name":["a"]})", "", "cannot unmarshal array"},
      {R"({"name":{}})", "", "cannot unmarshal object"},
      {R"({"flag":true})", "flag=1", ""},
      {R"({"flag":"true"})", "", "cannot unmarshal string into field Rec.flag of type bool"},
      {R"({"flag":1})", "", "of type bool"},
      // Int32: integer literals within range only.
      {R"({"n":30})", "n=30", ""},
      {R"({"n":-7})", "n=-7", ""},
      {R"({"n":-0})", "", ""},
      {R"({"n":2147483647})", "n=2147483647", ""},
      {R"({"n":-2147483648})", "n=-2147483648", ""},
      {R"({"n":2147483648})", "", "cannot unmarshal number 2147483648 into field Rec.n"},
      {R"({"n":-2147483649})", "", "number -2147483649"},
      {R"({"n":99999999999999999999})", "", "number 99999999999999999999"},
      {R"({"n":30.5})", "", "cannot unmarshal number 30.5 into field Rec.n of type int32"},
      {R"({"n":30.0})", "", "number 30.0"},
      {R"({"n":1e2})", "", "number 1e2"},
      {R"({"n":"30"})", "", "cannot unmarshal string into field Rec.n of type int32"},
      // Float64.
      {R"({"x":1.5e3})", "x=1500.000000", ""},
      {R"({"x":-2})", "x=-2.000000", ""},
      {R"({"x":1e400})", "", "1e400"},
      {R"({"x":"1"})", "", "of type float64"},
      // Lists of strings.
      {R"({"list":["a",null,"b"]})", "list=[a,,b]", ""},
      {R"({"list":["a",1,"c"]})", "list=[a,,c]", "into field Rec.list of type string"},
      {R"({"list":"a"})", "", "of type []string"},
      {R"({"list":["a"],"list":["b","c"]})", "list=[b,c]", ""},
      // String maps: keys kept exactly, a repeated key replaces the whole map.
      {R"({"m":{"b":"2","a":"1"}})", "m={a:1,b:2}", ""},
      {R"({"m":{"A":"1","a":"2","a":"3"}})", "m={A:1,a:3}", ""},
      {R"({"m":{"a":null}})", "m={a:}", ""},
      {R"({"m":{"a":"1"},"m":{"b":"2"}})", "m={b:2}", ""},
      {R"({"m":{"a":1,"b":"2"}})", "m={a:,b:2}", "into field Rec.m of type string"},
      {R"({"m":{"a":false}})", "m={a:}", "cannot unmarshal bool"},
      {R"({"m":{"a":{"b":"c"}}})", "m={a:}", "cannot unmarshal object"},
      {R"({"m":[]})", "", "cannot unmarshal array into field Rec.m of type map[string]string"},
      {R"({"m":"a"})", "", "of type map[string]string"},
      // Lists of string maps.
      {R"({"maps":[{"type":"sqs","url":"u"},null,{}]})", "maps=[{type:sqs,url:u},{},{}]", ""},
      {R"({"maps":[{"type":true}]})", "maps=[{type:}]", "cannot unmarshal bool"},
      {R"({"maps":[{"port":11300}]})", "maps=[{port:}]", "cannot unmarshal number"},
      {R"({"maps":["x"]})", "maps=[{}]", "cannot unmarshal string"},
      {R"({"maps":{"type":"sqs"}})", "", "of type []map[string]string"},
      // Nested records and lists of them.
      {R"({"sub":{"Code":"x","other":1}})", "sub=x", ""},
      {R"({"sub":{"code":1}})", "", "into field Sub.sub.code of type string"},
      {R"({"sub":"x"})", "", "of type Sub"},
      {R"({"sub":{"code":"a"},"sub":{}})", "", ""},
      {R"({"subs":[{"code":"a"},null,{"code":"b"}]})", "subs=[a,,b]", ""},
      {R"({"subs":[{"code":"a"},7]})", "subs=[a,]", "cannot unmarshal number"},
      // The first mismatch is reported and the rest is still read.
      {R"({"name":5,"flag":true,"n":1.5,"m":{"k":"v"}})", "flag=1 m={k:v}",
       "into field Rec.name of type string"},
      // Top level must be an object or null.
      {"[]", "", "cannot unmarshal array into value of type Rec"},
      {R"("x")", "", "cannot unmarshal string into value of type Rec"},
      {"5", "", "cannot unmarshal number"},
      {"true", "", "cannot unmarshal bool"},
      // Syntax errors fill nothing.
      {"", "", "parse error"},
      {"   ", "", "parse error"},
      {"{", "", "parse error"},
      {R"({"name":"a"} x)", "", "parse error"},
      {R"({"name":"a"}{})", "", "parse error"},
      {R"({"name":"a",})", "", "parse error"},
      {R"({'name':'a'})", "", "parse error"},
      {R"({"name":"a" /* c */})", "", "parse error"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "", "invalid character"},
      {"{\"name\":\"a\x01\"}", "", "parse error"},
      {std::string("{\"name\":\"a\0\"}", 13), "", "parse error"},
      {std::string(20000, '['), "", "exceeded max depth"},
      // Invalid UTF-8 inside a string is replaced, not refused.
      {"{\"name\":\"a\xff\"}", "name=a\xEF\xBF\xBD", ""},
      {"{\"name\":\"\xC3\xA9\xE2\x82\xAC\"}", "name=\xC3\xA9\xE2\x82\xAC", ""},
      {"{\"name\":\"\\u00e9\"}", "name=\xC3\xA9", ""},
      // Reading the first value only: what follows is not looked at.
      {R"({"name":"a"} x)", "name=a", "", true},
      {R"({"name":"a"}{"name":"b"})", "name=a", "", true},
      {R"({"name":"a"})", "name=a", "", true},
      {"", "", "parse error", true},
      {R"({"name":)", "", "parse error", true},
      {R"({"name":7} {"name":"b"})", "", "of type string", true},
  };
  return table;
}

TEST(JsonReadTest, TableOfInputs) {
  for (const Case& c : cases()) {
    SCOPED_TRACE("input: " + c.json.substr(0, 80) + (c.firstValue ? " (first value)" : ""));
    Rec r;
    auto f = fieldsOf(r);
    auto got =
        c.firstValue ? util::json::ReadFirstValue(c.json, f) : util::json::ReadText(c.json, f);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
    EXPECT_EQ(render(r), c.want);
  }
}

// A field keeps what it had before the read when the input gives null or leaves it out, so a
// reader can preset defaults.
TEST(JsonReadTest, KeepsPresetValues) {
  Rec r;
  r.name = "preset";
  r.n = 9;
  r.m = {{"k", "v"}};
  auto f = fieldsOf(r);
  ASSERT_TRUE(util::json::ReadText(R"({"name":null,"flag":true})", f));
  EXPECT_EQ(render(r), "name=preset flag=1 n=9 m={k:v}");
}

// Where a text goes wrong, for people who fix it by hand: the byte where the parser stopped,
// or the first byte of the mistyped value, whatever stands before it on the line.
TEST(JsonReadTest, ReadTextAtTellsLineAndColumn) {
  struct Located {
    std::string json;
    size_t line, column;
    std::string message;  // what the message begins with
  };
  const std::vector<Located> table = {
      // Syntax: the parser's message without its own position.
      {"{\n  \"name\": \"a\",\n}", 3, 1, "syntax error while parsing object key - unexpected '}'"},
      {"{\"name\": \"a\"} x", 1, 15, "syntax error while parsing value"},
      {"{\"name\":", 1, 9, "syntax error while parsing value - unexpected end of input"},
      {"\xEF\xBB\xBF{}", 1, 1, "invalid character"},
      {std::string(20000, '['), 1, 10001, "exceeded max depth"},
      // Types: where the value begins, whatever kind it is and whatever follows it.
      {"{\"name\": 5}", 1, 10, "json: cannot unmarshal number into field Rec.name"},
      {"{\"name\": 5 }", 1, 10, "json: cannot unmarshal number"},
      {"{\"name\":-5.5e3,\"n\":1}", 1, 9, "json: cannot unmarshal number"},
      {"{\"n\": 1,\r\n \"n\":\t30.5}", 2, 7, "json: cannot unmarshal number 30.5"},
      {"{\"n\": 1,\n \"n\": 2147483648\n}", 2, 7, "json: cannot unmarshal number 2147483648"},
      {"{\"name\": \"tr\\\"ue\", \"flag\": \"x\"}", 1, 28, "json: cannot unmarshal string"},
      {"{\"other\": \"}\", \"name\": null,\n\"flag\": null, \"n\": {}}", 2, 20,
       "json: cannot unmarshal object"},
      {"{\"list\": [\"a\", false]}", 1, 16, "json: cannot unmarshal bool"},
      {"{\"maps\": [{\"k\": \"v\"},\n  [1]]}", 2, 3, "json: cannot unmarshal array"},
      {"{\"subs\": [{\"code\": \"a\"}, {\"code\": 7}]}", 1, 35, "json: cannot unmarshal number"},
      {"  [1]", 1, 3, "json: cannot unmarshal array into value of type Rec"},
  };
  for (const Located& c : table) {
    SCOPED_TRACE("input: " + c.json.substr(0, 80));
    Rec r;
    auto got = util::json::ReadTextAt(c.json, fieldsOf(r));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().line, c.line);
    EXPECT_EQ(got.error().column, c.column);
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
  }
  Rec r;
  EXPECT_TRUE(util::json::ReadTextAt("{\"name\": \"a\", \"n\": 3}", fieldsOf(r)));
  EXPECT_EQ(render(r), "name=a n=3");
}

// Counting a text agrees with reading it: each list field's count is the length the reader
// gives it, and a text the parser refuses is refused with the same error, over every input of
// the table and the cases of key matching that decide which array a list takes.
TEST(JsonReadTest, CountingAgreesWithReading) {
  std::vector<std::string> inputs;
  for (const Case& c : cases()) inputs.push_back(c.json);
  for (const char* more : {
           R"({"LIST":["a","b"],"list":null})",
           R"({"list":["a"],"LIST":["b","c"]})",
           R"({"LIST":["a","b"],"List":["c"]})",
           R"({"list":["a","b"],"list":"c","list":7})",
           R"({"list":[["a"],["b"],{}],"sub":{"list":["x","y","z","w"]}})",
           R"({"subs":[[],{},null,1,"x"],"maps":[[[]],{"a":[1,2]}]})",
           R"({"other":{"subs":[1,2,3]},"subs":{"a":[1]}})",
           R"({"SUBS":[{}],"Subs":[{},{}]})",
           R"([{"list":["a"]}])",
           R"({"list":["a",)",
       }) {
    inputs.push_back(more);
  }
  for (const std::string& json : inputs) {
    SCOPED_TRACE("input: " + json.substr(0, 80));
    Rec r;
    auto read = util::json::ReadFirstValue(json, fieldsOf(r));
    auto parsed = util::json::ParseFirst(json);
    auto counted = util::json::CountFirstValue(json, {"list", "maps", "subs"});
    if (!parsed) {
      ASSERT_FALSE(counted.has_value());
      EXPECT_EQ(counted.error(), parsed.error());
      continue;
    }
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_EQ(counted->lists, (std::vector<size_t>{r.list.size(), r.maps.size(), r.subs.size()}))
        << (read ? "" : read.error());

    // Read within a bound: the same record and error as the whole read while the text stays
    // within it, the count of the same pass, and nothing read past it.
    for (size_t bound : {counted->values, counted->values - 1}) {
      Rec within;
      util::json::Census census;
      auto got = util::json::ReadFirstValueWithin(json, fieldsOf(within), bound,
                                                  {"list", "maps", "subs"}, census);
      EXPECT_EQ(census.values, counted->values);
      EXPECT_EQ(census.lists, counted->lists);
      if (bound == counted->values) {
        EXPECT_EQ(got.has_value(), read.has_value());
        if (!got && !read) {
          EXPECT_EQ(got.error(), read.error());
        }
        EXPECT_EQ(render(within), render(r));
      } else {
        EXPECT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(render(within), "") << "read past the bound";
      }
    }
  }

  // Every value is counted, containers and what they hold, whatever their key.
  struct Values {
    std::string json;
    size_t values;
  } values[] = {
      {"null", 1},
      {"{}", 1},
      {R"({"a":[1,{},[]],"b":{"c":"d"}})", 7},
      {R"([1,[2,[3]]] [4,5,6])", 6},
  };
  for (const Values& v : values) {
    auto counted = util::json::CountFirstValue(v.json, {});
    ASSERT_TRUE(counted.has_value()) << v.json;
    EXPECT_EQ(counted->values, v.values) << v.json;
  }
}

}  // namespace

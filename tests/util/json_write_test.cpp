/*
 * Checks the JSON text built by AppendString and by the chained calls of Writer against exact
 * expected strings, then feeds Writer's text to the reader. The first test fixes the form of
 * single strings, the second that of nested structures, and the last shows that the escapes decode
 * to the original bytes.
 */
#include "util/json_write.h"

#include <gtest/gtest.h>

#include "util/json_read.h"

namespace {

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x93\xa6", "\"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x93\xa6\""},
      // Invalid UTF-8: a lone continuation byte, a cut sequence, an overlong slash, a surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    util::json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// No call here asks for a comma or colon; Writer places them itself. Members keep the order of the
// Key calls, but StringMap sorts by key bytes: b, a, B comes out as B, a, b.
TEST(JsonWrite, CompactStructureInCallOrder) {
  util::json::Writer w;
  w.BeginObject()
      .Key("Status")
      .String("OK")
      .Key("Message")
      .String("")
      .Key("n")
      .Int(-42)
      .Key("list")
      .StringList({"a", "b"})
      .Key("empty")
      .StringList({})
      .Key("none")
      .Null()
      .Key("map")
      .StringMap({{"b", "2"}, {"a", "1"}, {"B", "3"}})
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .Key("x")
      .Bool(true)
      .EndObject()
      .Bool(false)
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.Text(),
            R"({"Status":"OK","Message":"","n":-42,"list":["a","b"],"empty":[],"none":null,)"
            R"("map":{"B":"3","a":"1","b":"2"},"nested":[{"x":true},false]})");
}

TEST(JsonWrite, OutputReadsBackThroughTheReader) {
  std::string tricky = "q\"<>&\xe2\x80\xa8\x01 end";
  util::json::Writer w;
  w.BeginObject().Key("v").String(tricky).EndObject();
  std::string back;
  util::json::Fields f("R");
  f.Text("v", back);
  ASSERT_TRUE(util::json::ReadText(w.Text(), f).has_value());
  EXPECT_EQ(back, tricky);
}

}  // namespace

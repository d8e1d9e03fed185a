// Fuzzes the quoting of outside text for log lines: the result is one line of valid UTF-8
// between double quotes, holds no control byte and no bare quote, and reading its escapes
// back gives the input's bytes exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "util/json_read.h"
#include "util/quote.h"

namespace {

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::optional<char32_t> hex(std::string_view s) {
  char32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<char32_t>(d);
  }
  return v;
}

// Reads the escapes of a quoted text back (the quotes removed); nullopt for an escape Quote
// never writes.
std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    if (size_t at = simple.find(e); at != std::string_view::npos && at % 2 == 0) {
      out.push_back(simple[at + 1]);
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    auto v = hex(q.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      appendUTF8(out, *v);
    }
    i += digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = util::Quote(input);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  check(util::json::ValidUTF8(quoted));
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    const auto b = static_cast<unsigned char>(inner[i]);
    check(b >= 0x20 && b != 0x7F);
    if (inner[i] == '\\') {
      ++i;  // the escaped byte
    } else {
      check(inner[i] != '"');
    }
  }
  const auto back = unquote(inner);
  check(back.has_value() && *back == input);
  return 0;
}

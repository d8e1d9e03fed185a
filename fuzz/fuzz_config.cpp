// Fuzzes reading config.json: any bytes must parse or fail cleanly, never crash or hang, and a
// failure must point at a place inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "configuration/config.h"
#include "util/json_read.h"

namespace {

// True when `error` begins "line L, column C: " with L a line of `text` and C a byte of that
// line or the one just after it. Invalid UTF-8 is read as its (longer) replacement, so only
// the line is checked then.
bool pointsIntoText(std::string_view text, const std::string& error) {
  unsigned long line = 0, column = 0;
  int used = 0;
  if (std::sscanf(error.c_str(), "line %lu, column %lu: %n", &line, &column, &used) != 2 ||
      used == 0 || line == 0 || column == 0) {
    return false;
  }
  size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  if (!util::json::ValidUTF8(text)) return true;
  size_t end = text.find('\n', start);
  size_t length = (end == std::string_view::npos ? text.size() : end + 1) - start;
  return column <= length + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  configuration::Config config;
  auto parsed = configuration::Parse(text, config);
  // The fields without a key can never come from the file, and a failed parse fills nothing.
  if (!config.Version.empty() || !config.BuildDate.empty() || !config.ExecPath.empty() ||
      !config.Online().empty()) {
    __builtin_trap();
  }
  if (!parsed && (!config.Host.empty() || !config.Port().empty() || !config.Queues.empty())) {
    __builtin_trap();
  }
  if (!parsed && !pointsIntoText(text, parsed.error())) __builtin_trap();
  return 0;
}

// Fuzzes the form reader on raw bodies: the first byte picks multipart or URL-encoded and
// whether the memory limits are tiny (so files spill to temporary files).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::istringstream body(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  http::FormLimits limits;
  if (mode & 2) {
    limits.max_urlencoded = 256;
    limits.max_file_memory = 64;
    limits.max_memory = 4096;
  }
  const char* type =
      (mode & 1) ? "multipart/form-data; boundary=b" : "application/x-www-form-urlencoded";
  http::Form form = http::ParseForm(type, "a=q&label=%41", &body, limits);
  // The query always counts, after whatever the body gave.
  auto labels = form.Values("label");
  if (labels.empty() || labels.back() != "A") __builtin_trap();
  for (const char* name : {"a", "file", "label", ""}) {
    for (auto v : form.Values(name)) (void)v.size();
    if (form.Has(name) != !form.Values(name).empty()) __builtin_trap();
    if (form.HasFile(name) != form.FileContents(name).has_value()) __builtin_trap();
  }
  return 0;
}

// Fuzzes content sniffing: never crashes, looks at 512 bytes only, IsPDFFile means a prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string type = util::DetectContentType(input);
  if (type.empty()) __builtin_trap();
  if (util::DetectContentType(input.substr(0, 512)) != type) __builtin_trap();
  const bool document = input.starts_with("%PDF-") || input.starts_with("%!PS-Adobe-");
  if (util::IsPDFFile(input) != document) __builtin_trap();
  return 0;
}

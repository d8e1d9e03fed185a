// Fuzz target: a printer's ~HS reply and a spooler's device URI, both read from outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "printerstatus/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (printerstatus::ParseHostStatus(text) && !printerstatus::IsCompleteReply(text))
    __builtin_trap();
  if (auto device = printerstatus::SocketDevice(text)) {
    if (device->host.empty() || device->port == 0) __builtin_trap();
  }
  const std::string shown = printerstatus::WithoutCredentials(text);
  if (shown.size() > text.size()) __builtin_trap();
  return 0;
}

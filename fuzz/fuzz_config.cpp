// Fuzzes reading config.json: any bytes must parse or fail cleanly, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configuration/config.h"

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
  return 0;
}

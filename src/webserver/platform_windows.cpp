// The content types the Windows registry keeps for file extensions, and the machine's names.
#include <windows.h>

#include "sys/wide_windows.h"
#include "webserver/platform.h"

namespace webserver {

// HKEY_CLASSES_ROOT\<extension>, value "Content Type" (a string), as programs register them.
std::optional<std::string> registeredContentType(std::string_view extension) {
  // Windows takes an empty subkey name as the root key itself, so an empty extension must stop
  // here.
  if (extension.empty()) return std::nullopt;
  HKEY key = nullptr;
  std::wstring name = sys::Widen(extension);
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> type;
  wchar_t value[256];
  // Counted in bytes, not characters: 512 going in, the stored length coming out. A longer value
  // makes the query fail, which ends as nullopt.
  DWORD size = sizeof value;
  DWORD kind = 0;
  if (::RegQueryValueExW(key, L"Content Type", nullptr, &kind, reinterpret_cast<BYTE*>(value),
                         &size) == ERROR_SUCCESS &&
      (kind == REG_SZ || kind == REG_EXPAND_SZ)) {
    // The registry may store a string with or without its final NUL: "text/css" with one is 18
    // bytes, so 9 characters, trimmed to 8 below.
    std::wstring_view text(value, size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    if (!text.empty()) type = sys::Narrow(text);
  }
  ::RegCloseKey(key);
  return type;
}

MachineNames machineNames() {
  // The native call lets a 32-bit build on 64-bit x64 Windows still report "amd64".
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return {"Windows", "amd64"};
    case PROCESSOR_ARCHITECTURE_INTEL:
      return {"Windows", "x86"};
    case PROCESSOR_ARCHITECTURE_ARM64:
      return {"Windows", "arm64"};
    case PROCESSOR_ARCHITECTURE_ARM:
      return {"Windows", "arm"};
    default:
      return {"Windows", ""};
  }
}

}  // namespace webserver

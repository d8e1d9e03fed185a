// Run-time library loading with LoadLibraryEx, from the system folder only.
#include <windows.h>

#include "sys/dynlib.h"

namespace sys {

std::string LoadLibrarySymbols(const char* file, const char* what,
                               const std::function<void(const Resolve&)>& bind) {
  const std::string prefix = std::string("cannot load the ") + what + " library: ";
  HMODULE handle = ::LoadLibraryExA(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle == nullptr) return prefix + "error " + std::to_string(::GetLastError());
  std::string error;
  bind([&](const char* name) -> void* {
    if (!error.empty()) return nullptr;
    void* symbol = reinterpret_cast<void*>(::GetProcAddress(handle, name));
    if (symbol == nullptr) error = prefix + "no symbol " + name;
    return symbol;
  });
  if (!error.empty()) ::FreeLibrary(handle);
  return error;
}

}  // namespace sys

// Run-time library loading with LoadLibraryEx, from the system folder only.
#include <windows.h>

#include "sys/dynlib.h"
#include "sys/wide_windows.h"

namespace sys {
namespace {

// The system library `file`, never one planted beside the executable or in the working folder.
HMODULE openSystemLibrary(const char* file) {
  std::wstring name = Widen(file);
  HMODULE handle = ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // Systems without the search flags: name the system folder ourselves.
    wchar_t folder[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      std::wstring path(folder, length);
      path += L"\\" + name;
      handle = ::LoadLibraryW(path.c_str());
    }
  }
  return handle;
}

}  // namespace

std::string LoadLibrarySymbols(const char* file, const char* what,
                               const std::function<void(const Resolve&)>& bind) {
  HMODULE handle = openSystemLibrary(file);
  if (handle == nullptr) return LibraryError(what, ErrorText(::GetLastError()));
  std::string error;
  bind([&](const char* name) -> void* {
    if (!error.empty()) return nullptr;
    void* symbol = reinterpret_cast<void*>(::GetProcAddress(handle, name));
    if (symbol == nullptr) error = LibraryError(what, std::string("no symbol ") + name);
    return symbol;
  });
  if (!error.empty()) ::FreeLibrary(handle);
  return error;
}

}  // namespace sys

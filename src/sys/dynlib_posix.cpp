// Run-time library loading with dlopen.
#include <dlfcn.h>

#include "sys/dynlib.h"

namespace sys {

std::string LoadLibrarySymbols(const char* file, const char* what,
                               const std::function<void(const Resolve&)>& bind) {
  // RTLD_LOCAL: the library's dependencies stay out of the global symbol namespace.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return LibraryError(what, why != nullptr ? why : "unknown error");
  }
  std::string error;
  bind([&](const char* name) -> void* {
    if (!error.empty()) return nullptr;
    ::dlerror();
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
      const char* why = ::dlerror();
      error = LibraryError(what, why != nullptr ? why : std::string("no symbol ") + name);
    }
    return symbol;
  });
  if (!error.empty()) ::dlclose(handle);
  return error;
}

}  // namespace sys

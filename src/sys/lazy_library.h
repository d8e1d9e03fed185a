// A library's table of functions, bound on first use: the one way the server opens a library
// at run time (libcups, libcurl, libcrypto, the picture decoders, winspool).
#pragma once

#include <mutex>
#include <string>

#include "sys/dynlib.h"

namespace sys {

// A library's table and, when the library could not be made ready, why not
// ("cannot load the JPEG library: libjpeg.so.62: cannot open shared object file: ..."); empty
// when ready. A table that failed holds only null entries.
template <typename Api>
struct LibraryTable {
  Api api{};
  std::string error;
};

// Stores the symbol `name` in `slot`, typed as the slot is (a pointer typed from the library's
// own prototype, so every call through it is checked as a direct one).
template <typename Function>
void BindSymbol(Function*& slot, const Resolve& resolve, const char* name) {
  slot = reinterpret_cast<Function*>(resolve(name));
}

// One library, opened by the first Get() of whichever thread asks first (others wait for it)
// and kept for the life of the process. A failure is remembered too, so every later call
// reports the same reason without retrying. Meant as a function-local static.
template <typename Api>
class LazyLibrary {
 public:
  // Fills every entry of the table with BindSymbol.
  using BindAll = void (*)(Api& api, const Resolve& resolve);
  // Runs once every symbol was found: "" when the library is ready for use, else the reason it
  // is not (reported in the LibraryError form).
  using Prepare = std::string (*)(const Api& api);

  LazyLibrary(const char* file, const char* what, BindAll bind, Prepare prepare = nullptr)
      : file_(file), what_(what), bind_(bind), prepare_(prepare) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const LibraryTable<Api>& Get() {
    std::call_once(once_, [this] { load(); });
    return table_;
  }

 private:
  void load() {
    table_.error = LoadLibrarySymbols(
        file_, what_, [this](const Resolve& resolve) { bind_(table_.api, resolve); });
    if (table_.error.empty() && prepare_ != nullptr) {
      if (std::string reason = prepare_(table_.api); !reason.empty()) {
        table_.error = LibraryError(what_, reason);
      }
    }
    if (!table_.error.empty()) table_.api = Api{};
  }

  const char* file_;
  const char* what_;
  BindAll bind_;
  Prepare prepare_;
  std::once_flag once_;
  LibraryTable<Api> table_;
};

}  // namespace sys

// Shared libraries opened at run time, on first use, so a start-up never pays for a library
// (and its dependencies) that the run may not need.
#pragma once

#include <functional>
#include <string>

namespace sys {

// Looks a symbol up by name in the library being loaded: its address, or nullptr.
using Resolve = std::function<void*(const char* name)>;

// The one form of a library's failure: "cannot load the <what> library: <reason>".
inline std::string LibraryError(const char* what, const std::string& reason) {
  return std::string("cannot load the ") + what + " library: " + reason;
}

// Opens the library `file` (a system library name, e.g. "libcups.so.2"; on Windows taken from
// the system folder only) and calls `bind` with a resolver for its symbols. Returns "" when the
// library opened and every symbol was found, else LibraryError(what, reason) (the first missing
// symbol's reason); the library is then closed again. A library that loaded stays loaded for
// the life of the process: what it handed out may outlive any caller.
std::string LoadLibrarySymbols(const char* file, const char* what,
                               const std::function<void(const Resolve&)>& bind);

}  // namespace sys

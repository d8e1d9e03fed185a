// The first-run files' platform half: file existence, exclusive and atomic writes, host name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace configuration {

// True unless the file's status query says plainly that it does not exist.
bool fileExists(const std::string& path);

// Creates `path`, which must not exist (nor be a dangling link), with `mode` (less the
// process's file-creation mask) and writes `data`; a file that could not be completed is
// removed again. Errors read "open PATH: reason" / "write PATH: reason".
[[nodiscard]] std::expected<void, std::string> writeExclusive(const std::string& path,
                                                              std::string_view data, unsigned mode);

// Writes a complete file under a temporary name in the same folder (created owner-only, then
// given `mode`), flushes it to disk and renames it over `path`, so the file is either absent,
// the old one, or whole.
[[nodiscard]] std::expected<void, std::string> writeFileReplacing(const std::string& path,
                                                                  std::string_view data,
                                                                  unsigned mode);

}  // namespace configuration

// Private temporary files: created exclusively, readable and writable by the owner only.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

struct TempFile {
  std::filesystem::path path;
  std::FILE* file = nullptr;  // open for reading and writing, binary; the caller closes it
};

// Creates a new file in the system's temporary folder whose name starts with `prefix` and
// ends in random characters. An existing file is never reused. The error text names the
// folder and the system's reason.
std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix);

}  // namespace util

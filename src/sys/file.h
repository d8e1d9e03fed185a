// Reading whole files, with descriptors no child process inherits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace sys {

// The whole content of the file at `path`; the error reads "open PATH: reason" or
// "read PATH: reason".
[[nodiscard]] std::expected<std::string, std::string> ReadWholeFile(
    const std::filesystem::path& path);

}  // namespace sys

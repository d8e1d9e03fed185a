// Reading whole files, with descriptors no child process inherits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sys {

// The path named by UTF-8 text. The server keeps paths as UTF-8; a path made straight from a
// std::string would read it in the system's narrow code page on Windows.
inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The whole content of the file at `path`; the error reads "open PATH: reason" or
// "read PATH: reason".
[[nodiscard]] std::expected<std::string, std::string> ReadWholeFile(
    const std::filesystem::path& path);

}  // namespace sys

// Temporary files on POSIX systems: mkstemp gives O_EXCL creation with mode 0600.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "util/temp_file.h"

namespace util {

std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("temporary folder: " + ec.message());
  std::string pattern = (dir / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    return std::unexpected("create temporary file in " + dir.string() + ": " +
                           std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return std::unexpected(std::string("open temporary file: ") + std::strerror(err));
  }
  return TempFile{std::filesystem::path(name.data()), file};
}

}  // namespace util

// Reading whole files with the C runtime of Windows, handles not inherited.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sys/file.h"

namespace sys {

std::expected<std::string, std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = -1;
  errno_t failed =
      _wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD);
  if (failed != 0) {
    return std::unexpected("open " + path.string() + ": " + std::strerror(failed));
  }
  std::string text;
  char buffer[16384];
  while (true) {
    int n = _read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      int error = errno;
      _close(fd);
      return std::unexpected("read " + path.string() + ": " + std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  _close(fd);
  return text;
}

}  // namespace sys

// Temporary files on Windows: random names under the user's temporary folder, created with
// _O_EXCL so an existing file is never opened.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "util/temp_file.h"

namespace util {

std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("temporary folder: " + ec.message());
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    std::filesystem::path path = dir / name;
    int fd = -1;
    err = _wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _SH_DENYNO,
                    _S_IREAD | _S_IWRITE);
    if (err == EEXIST) continue;
    if (err != 0) break;
    std::FILE* file = _wfdopen(fd, L"w+b");
    if (file == nullptr) {
      err = errno;
      _close(fd);
      _wremove(path.c_str());
      return std::unexpected(std::string("open temporary file: ") + std::strerror(err));
    }
    return TempFile{path, file};
  }
  return std::unexpected("create temporary file in " + dir.string() + ": " + std::strerror(err));
}

}  // namespace util

// Temporary files and folders with the POSIX calls: O_EXCL creation, mode 0600 (folders 0700),
// close-on-exec from the start.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/temp_file.h"

namespace sys {

std::filesystem::path TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::expected<std::filesystem::path, std::string> CreatePrivateFolder(std::string_view prefix) {
  std::filesystem::path dir = TempFolder();
  std::string pattern = (dir / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp makes the folder with mode 0700 and never takes an existing name.
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected("create temporary folder in " + dir.string() + ": " +
                           std::strerror(errno));
  }
  return std::filesystem::path(name.data());
}

bool IsOwnPrivateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix) {
  auto private_folder = PrivateTempFolder();
  if (!private_folder) return std::unexpected(private_folder.error());
  const std::filesystem::path& dir = *private_folder;
  std::string pattern = (dir / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("create temporary file in " + dir.string() + ": " +
                           std::strerror(errno));
  }
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return std::unexpected(std::string("open temporary file: ") + std::strerror(err));
  }
  return TempFile{std::filesystem::path(name.data()), file};
}

}  // namespace sys

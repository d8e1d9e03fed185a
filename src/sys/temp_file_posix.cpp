// Private files and folders with the POSIX calls: O_EXCL creation, mode 0600 (folders 0700),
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

namespace {

// Writes all of `data` to the open `fd` and closes it; the first failure, named by its step.
std::expected<void, FileFailure> writeAllAndClose(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FileFailure failure{"write", {errno, std::generic_category()}};
      ::close(fd);
      return std::unexpected(failure);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(FileFailure{"close", {errno, std::generic_category()}});
  }
  return {};
}

}  // namespace

std::expected<void, FileFailure> WriteNewFile(const std::filesystem::path& path,
                                              std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileFailure{"open", {errno, std::generic_category()}});
  return writeAllAndClose(fd, data);
}

std::expected<void, FileFailure> AppendToFile(const std::filesystem::path& path,
                                              std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileFailure{"open", {errno, std::generic_category()}});
  return writeAllAndClose(fd, data);
}

std::expected<void, FileFailure> ReplaceFileContent(const std::filesystem::path& path,
                                                    std::string_view data) {
  std::filesystem::path dir = path.parent_path();
  std::string pattern = (dir / ("." + path.filename().string() + ".")).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileFailure{"open", {errno, std::generic_category()}});
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    return std::unexpected(FileFailure{op, {err, std::generic_category()}});
  };
  struct stat old {};
  mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0) return fail("open", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(name.data(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself reaches the disk with the folder.
  int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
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

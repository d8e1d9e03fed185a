// Whole files with the POSIX calls: O_EXCL creation, explicit modes, close-on-exec from the
// start, fsync before a rename.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/file.h"

namespace sys {
namespace {

mode_t modeOf(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0644; }

std::unexpected<FileFailure> failure(const char* op, int error) {
  return std::unexpected(FileFailure{op, {error, std::generic_category()}});
}

// Writes all of `data` to the open `fd`; the failure names the "write" step.
std::expected<void, FileFailure> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes all of `data` to the open `fd` and closes it; the first failure, named by its step.
std::expected<void, FileFailure> writeAllAndClose(int fd, std::string_view data) {
  if (auto written = writeAll(fd, data); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return failure("close", errno);
  return {};
}

}  // namespace

std::expected<std::string, std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected("read " + path.string() + ": " + std::strerror(error));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool FileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<void, FileFailure> WriteNewFile(const std::filesystem::path& path,
                                              std::string_view data, FileAccess access) {
  // O_EXCL: an existing file, or a link (dangling or not), is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeOf(access));
  if (fd < 0) return failure("open", errno);
  return writeAllAndClose(fd, data);
}

std::expected<void, FileFailure> AppendToFile(const std::filesystem::path& path,
                                              std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failure("open", errno);
  return writeAllAndClose(fd, data);
}

std::expected<void, FileFailure> RestrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failure("open", errno);
  }
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return failure("restrict", errno);
  return {};
}

std::expected<void, FileFailure> ReplaceFileContent(const std::filesystem::path& path,
                                                    std::string_view data,
                                                    std::optional<FileAccess> access) {
  std::filesystem::path dir = path.parent_path();
  std::string pattern = (dir / ("." + path.filename().string() + ".")).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Made 0600: until its mode is set below, the new content is readable by its owner alone.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure("open", errno);
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    return failure(op, err);
  };
  mode_t mode = 0644;
  struct stat old {};
  if (access) {
    mode = modeOf(*access);
  } else if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  }
  if (::fchmod(fd, mode) != 0) return fail("open", errno);
  if (auto written = writeAll(fd, data); !written)
    return fail("write", written.error().code.value());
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

}  // namespace sys

// The first-run files' platform half with the POSIX calls.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "configuration/first_run.h"
#include "configuration/platform.h"

namespace configuration {
namespace {

std::string osError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

std::expected<void, std::string> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> writeFileReplacing(const std::string& path, std::string_view data,
                                                    unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600: a key is never readable by others
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(osError("chmod", path, errno));
  if (auto w = writeAll(fd, path, data); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(osError("write", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(osError("write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(osError("rename", path, err));
  }
  return {};
}

// True unless the file's status query says plainly that it does not exist.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<void, std::string> writeExclusive(const std::string& path, std::string_view data,
                                                unsigned mode) {
  // O_EXCL: should the file appear meanwhile (or be a dangling link), it is not written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  auto w = writeAll(fd, path, data);
  if (::close(fd) != 0 && w) w = std::unexpected(osError("write", path, errno));
  if (!w) ::unlink(path.c_str());  // a partial first-run file would fail every later start
  return w;
}

std::string machineName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace configuration

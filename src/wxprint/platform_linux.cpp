// Exclusive creation of an owner-only file with the POSIX calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "wxprint/temp_file.h"

namespace wxprint {

std::filesystem::path tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, since an empty folder would make file names relative to the
  // working directory.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::expected<void, FileFailure> writeNewFile(const std::filesystem::path& path,
                                              std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileFailure{"open", {errno, std::generic_category()}});
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // Interrupted before a byte was taken: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is copied before close, which may overwrite it.
      FileFailure failure{"write", {errno, std::generic_category()}};
      ::close(fd);
      return std::unexpected(failure);
    }
    // A write may take less than asked: if 60 of 100 bytes went, the next turn sends the remaining
    // 40.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    return std::unexpected(FileFailure{"close", {errno, std::generic_category()}});
  return {};
}

}  // namespace wxprint

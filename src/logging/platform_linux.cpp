// The logger's file and clock with the POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "logging/platform.h"

namespace logging {

namespace {

// Takes the group's and others' bits from the regular file open as `fd` (a pipe or a device is
// left as it is). A file of another user cannot be changed and stays as it is.
void ownerOnly(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  (void)::fchmod(fd, st.st_mode & 07700);
}

}  // namespace

FileHandle openLogFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ownerOnly(fd);
  return fd;
}

void restrictLogFile(const std::filesystem::path& file) {
  // Not through a link; O_NONBLOCK so that a FIFO of that name does not hold the start up.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ownerOnly(fd);
  ::close(fd);
}

void closeLogFile(FileHandle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

void appendLine(FileHandle file, std::string_view a, std::string_view b, std::string_view c) {
  // One writev with O_APPEND: the line lands whole, and the message is never copied (a label
  // logged whole may be megabytes).
  iovec parts[3] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()},
                    {const_cast<char*>(c.data()), c.size()}};
  iovec* next = parts;
  int count = 3;
  while (count > 0) {
    ssize_t n = ::writev(static_cast<int>(file), next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a removed file: the line is lost, the server goes on
    }
    // A short write (rare on a regular file): carry on with what is left.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

bool logFileRemoved(FileHandle file) {
  struct stat st {};
  return ::fstat(static_cast<int>(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

uint64_t logFileSize(FileHandle file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::tm localTime(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace logging

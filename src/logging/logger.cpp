// The process-wide logger: one file, one lock, whole lines.
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::mutex mu;
int fd = -1;
std::function<void(std::string_view)> observer;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

bool Open(const std::filesystem::path& file) {
  int f = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  std::lock_guard lock(mu);
  if (fd >= 0) ::close(fd);
  fd = f;
  return fd >= 0;
}

void Close() {
  std::lock_guard lock(mu);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Println(std::string_view message) {
  std::lock_guard lock(mu);
  if (observer) observer(message);
  if (fd < 0) return;
  std::string line = stamp();
  line.append(message);
  line.push_back('\n');
  // One write per line with O_APPEND keeps the line whole even against other writers.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetObserver(std::function<void(std::string_view message)> o) {
  std::lock_guard lock(mu);
  observer = std::move(o);
}

}  // namespace logging

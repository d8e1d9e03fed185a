// Helpers for the fault tests of the real server: open descriptors of a process, small private
// file systems, and a loopback client that can give up half way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace faults {

namespace fs = std::filesystem;

// The number of open descriptors of process `pid` (entries of /proc/PID/fd), -1 when unreadable.
inline long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// Waits until `pid` holds at most `limit` descriptors (connections are closed by the server's
// own threads a moment after the client went) and returns the last count.
inline long DescriptorsSettleAt(pid_t pid, long limit,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  long count = OpenDescriptors(pid);
  while (count > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = OpenDescriptors(pid);
  }
  return count;
}

// The descriptors of `pid` once it has been left alone for a moment: the count to come back to.
inline long QuietDescriptors(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return OpenDescriptors(pid);
}

// Moves this test process (and so every process it starts from now on) into a mount namespace
// of its own, once, so the file systems a test mounts are seen by nobody else and vanish with
// it. Returns why that is not possible (no privilege, threads already running), or nullopt.
inline std::optional<std::string> PrivateMountNamespace() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Without this, mounts made here would travel back to the shared namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private: ") + std::strerror(errno);
    return std::nullopt;
  }();
  return failure;
}

// A tmpfs of `bytes` on `dir` in this process's private mount namespace, detached again when
// destroyed. Error() says why it could not be mounted (the test then skips).
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    if (auto why = PrivateMountNamespace()) {
      error_ = *why;
      return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = "mount tmpfs on " + dir.string() + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// A TCP client on loopback with time limits on every send and receive, so a server that stops
// reading never hangs a test; it can leave with a reset instead of an orderly close.
class Client {
 public:
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends all of `data`; false when the server closed, reset or stopped reading for 10 s.
  bool Send(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return data.empty();
  }

  // Reads at least `bytes` (fewer when the connection ends or stays silent for 10 s).
  std::string Receive(size_t bytes) {
    std::string got;
    char buf[16384];
    while (got.size() < bytes && fd_ >= 0) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Everything until the server closes (or 10 s of silence).
  std::string ReceiveAll() { return Receive(SIZE_MAX); }

  // Leaves at once: a reset, whatever is unread or unsent.
  void Reset() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace faults

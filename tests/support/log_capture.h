// Test helper: points the process's log at a private pipe while it is alive and reads the
// messages back from it, as the real logger wrote them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace testsupport {

// The messages of a log text: each line's time stamp removed; a line without a stamp
// continues the message before it (a message may span lines), its continuation prefix
// (logging::kContinuation) removed. Escapes the logger wrote stay as they are.
inline std::vector<std::string> LogMessages(std::string_view text) {
  std::vector<std::string> messages;
  auto stamped = [](std::string_view l) {
    // "YYYY/MM/DD HH:MM:SS "
    if (l.size() < 20) return false;
    for (size_t i : {4u, 7u}) {
      if (l[i] != '/') return false;
    }
    for (size_t i : {13u, 16u}) {
      if (l[i] != ':') return false;
    }
    return l[10] == ' ' && l[19] == ' ';
  };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (stamped(line) || messages.empty()) {
      messages.emplace_back(stamped(line) ? line.substr(20) : line);
    } else {
      if (line.starts_with(logging::kContinuation))
        line.remove_prefix(logging::kContinuation.size());
      messages.back().append("\n").append(line);
    }
  }
  return messages;
}

// The messages of a log file.
inline std::vector<std::string> ReadLogMessages(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return LogMessages(text.str());
}

// The log goes into a pipe (a FIFO whose name is removed at once), drained by a thread, so a
// capture leaves no file behind and works whatever the test does to files and limits.
class LogCapture {
 public:
  LogCapture() {
    std::string pattern = "/tmp/log-capture-XXXXXX";
    std::string dir = ::mkdtemp(pattern.data());
    std::string fifo = dir + "/log";
    ::mkfifo(fifo.c_str(), 0600);
    fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    logging::Open(fifo);
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 20);
        std::lock_guard lock(mu_);
        drain();
      }
    });
  }
  ~LogCapture() {
    logging::Close();
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, in order: everything logged before the call returned.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    drain();
    return LogMessages(text_);
  }

 private:
  void drain() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace testsupport

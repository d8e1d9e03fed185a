// Test helper: collects every log message written while it is alive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    logging::SetObserver([this](std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { logging::SetObserver(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, in order.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport

// Test helper: a service program (beanstalkd, the SQS emulator) run as a child of the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Starts `argv` (argv[0] a path or a name looked up on PATH) with stdin from /dev/null and its
// output in a temporary file. The child is killed when the test process ends, however it ends,
// and by the destructor. Throws std::runtime_error when it cannot be started.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the child has not ended.
  bool Running();
  // Sends `signal`, waits for the child to end (SIGKILL after 5 seconds).
  void Stop(int signal);
  // Everything the child wrote to stdout and stderr so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path output_;
};

// Polls until a TCP connection to 127.0.0.1:port succeeds or the time is up.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport

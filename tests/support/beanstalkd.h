// Test helper: a real beanstalkd on 127.0.0.1 and a plain client to feed and inspect it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace testsupport {

// beanstalkd (from PATH) listening on 127.0.0.1 at a free port, jobs in memory only.
class BeanstalkdServer {
 public:
  BeanstalkdServer();

  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops the server (SIGTERM), losing its jobs; Start brings it back on the same port.
  void Stop();
  void Start();

  // Puts a job on `tube` (time to run 60 s); returns its id. Throws std::runtime_error when the
  // server does not answer INSERTED.
  unsigned long long Put(const std::string& tube, const std::string& body);

  // The server's statistics ("stats", or "stats-tube <tube>") as name -> value.
  std::map<std::string, std::string> Stats(const std::string& tube = "");
  long long Stat(const std::string& name, const std::string& tube = "") {
    return std::stoll(Stats(tube).at(name));
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport

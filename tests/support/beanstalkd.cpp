// Test helper: a real beanstalkd on 127.0.0.1 and a plain client to feed and inspect it.
#include "support/beanstalkd.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

#include "support/server_process.h"

namespace testsupport {
namespace {

// A plain line-oriented connection to the server, independent of the code under test.
class Client {
 public:
  // Connects at once. The 10 second limit turns a silent server into an exception instead of a
  // hanging test.
  explicit Client(int port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {
    socket_.setReceiveTimeout(Poco::Timespan(10, 0));
  }

  // sendBytes may accept only part of the data, so the rest is sent in further rounds.
  void Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      int n = socket_.sendBytes(data.data() + sent, static_cast<int>(data.size() - sent));
      if (n <= 0) throw std::runtime_error("beanstalkd: send failed");
      sent += static_cast<size_t>(n);
    }
  }

  // Returns the next line without its CRLF. What arrived after it stays in buffer_ for the next
  // Line or Bytes, since one read can hold a reply line and the start of its data.
  std::string Line() {
    while (true) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      fill();
    }
  }

  std::string Bytes(size_t n) {
    while (buffer_.size() < n) fill();
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

 private:
  void fill() {
    char chunk[4096];
    int n = socket_.receiveBytes(chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("beanstalkd: connection closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  Poco::Net::StreamSocket socket_;
  std::string buffer_;
};

}  // namespace

// The port is picked once and kept, so a restart is reachable at the same endpoint.
BeanstalkdServer::BeanstalkdServer() : port_(ServerProcess::FreePort()) { Start(); }

// Call Stop before a restart: the new child is created before the old one is released, and both
// would need the same port.
void BeanstalkdServer::Start() {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"beanstalkd", "-l", "127.0.0.1", "-p", std::to_string(port_)});
  if (!WaitForTcpPort(port_)) {
    throw std::runtime_error("beanstalkd did not start: " + process_->Output());
  }
}

void BeanstalkdServer::Stop() {
  if (process_) process_->Stop(SIGTERM);
  process_.reset();
}

unsigned long long BeanstalkdServer::Put(const std::string& tube, const std::string& body) {
  Client c(port_);
  c.Send("use " + tube + "\r\n");
  if (std::string line = c.Line(); line != "USING " + tube) {
    throw std::runtime_error("beanstalkd use: " + line);
  }
  // Priority 0, no delay, 60 seconds to run, then the length in bytes without the closing CRLF:
  // "abc" is sent as "put 0 0 60 3", then "abc".
  c.Send("put 0 0 60 " + std::to_string(body.size()) + "\r\n" + body + "\r\n");
  std::string line = c.Line();
  if (!line.starts_with("INSERTED ")) throw std::runtime_error("beanstalkd put: " + line);
  // "INSERTED " has 9 characters, so "INSERTED 12" gives 12.
  return std::stoull(line.substr(9));
}

std::map<std::string, std::string> BeanstalkdServer::Stats(const std::string& tube) {
  Client c(port_);
  c.Send(tube.empty() ? "stats\r\n" : "stats-tube " + tube + "\r\n");
  std::string line = c.Line();
  if (!line.starts_with("OK ")) throw std::runtime_error("beanstalkd stats: " + line);
  // The number after "OK " is the length of the data, which is read by count because it spans many
  // lines.
  std::istringstream yaml(c.Bytes(std::stoul(line.substr(3))));
  std::map<std::string, std::string> stats;
  for (std::string entry; std::getline(yaml, entry);) {
    auto colon = entry.find(": ");
    // Lines without ": ", such as the leading "---", are skipped.
    if (colon != std::string::npos) stats[entry.substr(0, colon)] = entry.substr(colon + 2);
  }
  return stats;
}

}  // namespace testsupport

// Test helper: a scripted TCP server on 127.0.0.1; each accepted connection is handed to a
// function, one connection at a time, in a thread of the server's own.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class FakeTcpServer {
 public:
  // `serve` gets the connection and its number (0 for the first). The connection is closed
  // when `serve` returns.
  using Serve = std::function<void(Poco::Net::StreamSocket& connection, int number)>;

  explicit FakeTcpServer(Serve serve)
      : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)), serve_(std::move(serve)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeTcpServer() {
    stopping_ = true;
    thread_.join();
  }
  FakeTcpServer(const FakeTcpServer&) = delete;
  FakeTcpServer& operator=(const FakeTcpServer&) = delete;

  int Port() const { return socket_.address().port(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Connections() const { return connections_; }

  // Reads from `connection` until `count` CR LF terminated lines arrived (or it closes) and
  // returns them with their line ends.
  static std::string ReadLines(Poco::Net::StreamSocket& connection, int count) {
    std::string data;
    char c;
    int lines = 0;
    while (lines < count && connection.receiveBytes(&c, 1) == 1) {
      data.push_back(c);
      if (data.ends_with("\r\n")) ++lines;
    }
    return data;
  }

  static void Send(Poco::Net::StreamSocket& connection, const std::string& data) {
    connection.sendBytes(data.data(), static_cast<int>(data.size()));
  }

 private:
  void run() {
    while (!stopping_) {
      if (!socket_.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
      Poco::Net::StreamSocket connection = socket_.acceptConnection();
      connection.setReceiveTimeout(Poco::Timespan(10, 0));
      try {
        serve_(connection, connections_++);
      } catch (const std::exception&) {
        // The client went away; the next connection is served as usual.
      }
      connection.close();
    }
  }

  Poco::Net::ServerSocket socket_;
  Serve serve_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport

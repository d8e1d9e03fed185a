// A small HTTP/1.1 receiver on 127.0.0.1 for tests: records every request as it arrived and
// answers as the test says (a reply, a cut-off reply, or no reply at all).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class HttpReceiver {
 public:
  // One request as received.
  struct Request {
    std::string head;  // request line and header lines exactly as sent, up to the blank line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    // The first header called `name` (any letter case).
    std::optional<std::string> Header(std::string_view name) const;
  };

  // How to answer one request.
  struct Answer {
    enum class Kind {
      Reply,  // status, Content-Type application/json, the body, then close
      Hang,   // read the request, then send nothing until the receiver is destroyed
      Cut,    // announce `declaredLength` bytes, send the body, then close
    };
    Kind kind = Kind::Reply;
    int status = 200;
    std::string body = "{}";
    std::size_t declaredLength = 0;  // Cut only
    std::string location;            // a Location header, when not empty

    static Answer Reply(int status, std::string body) {
      return Answer{Kind::Reply, status, std::move(body), 0, ""};
    }
    static Answer Hang() { return Answer{Kind::Hang, 0, "", 0, ""}; }
    static Answer Cut(std::string body, std::size_t declaredLength) {
      return Answer{Kind::Cut, 200, std::move(body), declaredLength, ""};
    }
    static Answer Redirect(int status, std::string location) {
      return Answer{Kind::Reply, status, "", 0, std::move(location)};
    }
  };

  // Binds 127.0.0.1 on a port of the system's choice and starts accepting.
  HttpReceiver();
  // Stops accepting, releases hanging connections and waits for every connection thread.
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(std::string_view path = "/") const;

  // The answer to every later request.
  void SetAnswer(Answer answer);
  // Answers by the request's index (0 for the first request this receiver saw).
  void SetAnswers(std::function<Answer(std::size_t index)> answers);

  std::vector<Request> Requests() const;
  // Waits until `count` requests have arrived in all, or the time is up; returns those there.
  std::vector<Request> WaitForRequests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::function<Answer(std::size_t)> answers_;
  std::vector<Request> requests_;
  std::vector<int> connections_;
  int activeConnections_ = 0;  // connection threads (detached) still running
  std::thread acceptor_;
};

}  // namespace testsupport

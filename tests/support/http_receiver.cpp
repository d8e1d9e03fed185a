// A small HTTP/1.1 receiver on 127.0.0.1 for tests.
#include "support/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> HttpReceiver::Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameLetters(n, name)) return v;
  }
  return std::nullopt;
}

HttpReceiver::HttpReceiver() : answers_([](std::size_t) { return Answer{}; }) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("HttpReceiver: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpReceiver::~HttpReceiver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  acceptor_.join();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return activeConnections_ == 0; });
  }
  ::close(listenFd_);
}

std::string HttpReceiver::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpReceiver::SetAnswer(Answer answer) {
  SetAnswers([answer](std::size_t) { return answer; });
}

void HttpReceiver::SetAnswers(std::function<Answer(std::size_t)> answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
}

std::vector<HttpReceiver::Request> HttpReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HttpReceiver::Request> HttpReceiver::WaitForRequests(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

void HttpReceiver::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    ++activeConnections_;
    std::thread([this, fd] {
      serve(fd);
      std::lock_guard done(mu_);
      --activeConnections_;
      cv_.notify_all();
    }).detach();
  }
}

void HttpReceiver::serve(int fd) {
  std::string data;
  auto fill = [&] {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  Request req;
  size_t end;
  bool whole = true;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      whole = false;
      break;
    }
  }
  if (whole) {
    req.head = data.substr(0, end + 2);
    std::string_view head = req.head;
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    if (sp1 != std::string_view::npos && sp2 > sp1) {
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      size_t e = head.find("\r\n");
      std::string_view h = head.substr(0, e);
      head.remove_prefix(e + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    data.erase(0, end + 4);
    size_t length = 0;
    if (auto cl = req.Header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    while (data.size() < length && fill()) {
    }
    req.body = data.substr(0, std::min(length, data.size()));
  }

  Answer answer;
  {
    std::lock_guard lock(mu_);
    if (whole) {
      answer = answers_(requests_.size());
      requests_.push_back(req);
    }
  }
  cv_.notify_all();
  if (!whole) {
    ::close(fd);
    return;
  }
  if (answer.kind == Answer::Kind::Hang) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  } else {
    size_t length = answer.kind == Answer::Kind::Cut ? answer.declaredLength : answer.body.size();
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
    if (!answer.location.empty()) reply += "Location: " + answer.location + "\r\n";
    reply += "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
             "\r\nConnection: close\r\n\r\n" + answer.body;
    sendAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the descriptor goes.
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  std::lock_guard lock(mu_);
  ::close(fd);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
}

}  // namespace testsupport

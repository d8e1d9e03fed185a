// A byte-exact HTTP/1.1 client over loopback for tests: sends any request text, reads replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// One parsed reply.
struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name` (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size()) {
        bool same = true;
        for (size_t i = 0; i < n.size(); ++i) {
          if (std::tolower(static_cast<unsigned char>(n[i])) !=
              std::tolower(static_cast<unsigned char>(name[i]))) {
            same = false;
            break;
          }
        }
        if (same) return v;
      }
    }
    return std::nullopt;
  }
};

// One TCP connection to 127.0.0.1:port (or another loopback address), from `source` when
// given (another loopback address, so the server sees another client).
class RawConnection {
 public:
  explicit RawConnection(int port, const char* address = "127.0.0.1",
                         const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  virtual ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), closed_(o.closed_) {}

  bool Connected() const { return fd_ >= 0; }

  // Sends all bytes; false when the connection is gone.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = sendSome(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Closes the sending side (the server reads the end of the data) while replies can still be
  // read.
  void ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // Reads one reply: status line, headers, then a body of Content-Length bytes, a chunked
  // body, or everything up to the close. `head` says the request was HEAD (no body follows).
  // nullopt when the connection closed or the time ran out before a whole reply arrived.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                  bool head = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    std::string_view headText(buf_.data(), end);
    size_t lineEnd = headText.find("\r\n");
    std::string_view statusLine = headText.substr(0, lineEnd);
    size_t sp1 = statusLine.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    r.status = std::atoi(std::string(statusLine.substr(sp1 + 1, 3)).c_str());
    if (statusLine.size() > sp1 + 5) r.reason = std::string(statusLine.substr(sp1 + 5));
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view() : headText.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
      return r;
    }
    if (auto cl = r.Header("Content-Length")) {
      size_t want = std::strtoull(cl->c_str(), nullptr, 10);
      while (buf_.size() < want) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
    } else if (auto te = r.Header("Transfer-Encoding");
               te && te->find("chunked") != std::string::npos) {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        size_t size = std::strtoull(buf_.substr(0, e).c_str(), nullptr, 16);
        while (buf_.size() < e + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(e + 2, size);
        buf_.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server closes the connection (end of stream or reset) within `timeout`;
  // bytes that arrive meanwhile are kept for Read.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fill(deadline)) return closed_;
    }
    return closed_;
  }

  // True once the server was seen closing the connection.
  bool Closed() const { return closed_; }

 protected:
  // What receiveSome returns when the bytes read make nothing to hand on yet.
  static constexpr ssize_t kNothingYet = -2;

  // The socket calls, replaced by a connection that speaks TLS over the same socket.
  virtual ssize_t sendSome(const char* data, size_t size) {
    return ::send(fd_, data, size, MSG_NOSIGNAL);
  }
  // Bytes taken off the socket: the count, 0 at the end of the stream, -1 on error, or
  // kNothingYet.
  virtual ssize_t receiveSome(char* data, size_t size) { return ::recv(fd_, data, size, 0); }
  // True when bytes wait to be read without the socket.
  virtual bool buffered() const { return false; }

  int fd_ = -1;

 private:
  // Reads more bytes into buf_; false on close, error or deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (!buffered() && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = receiveSome(tmp, sizeof tmp);
    if (n == kNothingYet) return true;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  std::string buf_;
  bool closed_ = false;
};

// Sends one request on a new connection and reads its reply.
inline std::optional<RawResponse> RawExchange(int port, std::string_view request,
                                              bool head = false) {
  RawConnection c(port);
  if (!c.Connected() || !c.Send(request)) return std::nullopt;
  return c.Read(std::chrono::seconds(10), head);
}

// A minimal request text: "METHOD TARGET HTTP/1.1" with Host, extra header lines (each ending
// in "\r\n") and an optional body with its Content-Length.
inline std::string RawRequest(std::string_view method, std::string_view target,
                              std::string_view extraHeaders = "", std::string_view body = "") {
  std::string r =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extraHeaders;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace testsupport

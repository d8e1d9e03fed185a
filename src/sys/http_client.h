// The server's one HTTP client, over libcurl (loaded on first use): requests, replies and
// failures as the heartbeat and the AWS calls send and read them.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sys {

struct HttpRequest {
  // "GET" sends no body; "POST" sends `body` as a form post would; any other method is sent as
  // named, with `body`.
  std::string method = "GET";
  std::string url{};
  // Header lines in the order given; the client adds only what the transfer itself needs
  // (Host, Content-Length) and never "Expect: 100-continue".
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Whole exchange / connection set-up; zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Never through a proxy (the instance metadata service is link-local). Otherwise the usual
  // proxy variables (http_proxy, https_proxy, no_proxy) apply.
  bool direct = false;
  // Follows redirects: at most 10, http and https only; 301-303 continue as GET, as browsers
  // do. Otherwise a redirect is the reply.
  bool followRedirects = false;
};

struct HttpResponse {
  int status = 0;
  std::string body{};
};

struct HttpError {
  enum class Kind {
    BadURL,  // libcurl cannot make the URL into a request (a bad port or host, say)
    Failed,  // no complete reply: no connection, refused, TLS failure, time limit, scheme
  };
  Kind kind = Kind::Failed;
  // libcurl's text for the failure ("Couldn't connect to server"), or why the request was not
  // sent ("unsupported protocol scheme \"ftp\"", a library that cannot be loaded).
  std::string message{};
  // libcurl's detail of this failure ("Failed to connect to 127.0.0.1 port 1 ..."); may be empty.
  std::string detail{};
  // The request may succeed when sent again: the connection broke or timed out. Not so for a
  // bad URL, an unknown host or a certificate that does not verify.
  bool retryable = false;
  // The time limit (connection set-up or whole exchange) ran out.
  bool timedOut = false;
  // A reply that had begun before the failure (reading its body failed part way): its status
  // (0: none) and the body up to the failure.
  int status = 0;
  std::string body{};

  // The message with libcurl's detail in brackets when there is one.
  std::string MessageWithDetail() const {
    return detail.empty() ? message : message + " (" + detail + ")";
  }
};

// Sends requests one at a time and keeps its connection open between them (a client per
// thread). Only http and https URLs are sent; an https peer's certificate and name are
// verified against the system's trusted certificates. Spaces and bytes beyond ASCII in a URL's
// path are sent percent-encoded; escapes stay as given. TCP keep-alive is on (probes after 10 s
// of silence, every 5 s), no signal is ever raised, sockets are never inherited by a child.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply of any status, or why there is none.
  [[nodiscard]] std::expected<HttpResponse, HttpError> Send(const HttpRequest& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The URL's scheme in lower case ("http"), or "" when it names none.
std::string UrlScheme(std::string_view url);

}  // namespace sys

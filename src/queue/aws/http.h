// A small HTTP client over libcurl for the AWS calls: one connection kept across the requests of
// one client, TCP keep-alive, time limits, no signals.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "queue/aws/sigv4.h"

namespace queue::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};
  std::string body{};
  // Whole exchange / connection set-up; zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Never through a proxy (the instance metadata service is link-local).
  bool direct = false;
};

struct HttpResponse {
  long status = 0;
  std::string body{};
};

struct HttpError {
  std::string message{};  // libcurl's text, with its detail when it gave one
  // The request may succeed when sent again: the connection broke or timed out. Not so for a
  // bad URL, an unknown host or a certificate that does not verify.
  bool retryable = false;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] std::expected<HttpResponse, HttpError> Send(const HttpRequest& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace queue::aws

// A small HTTP client over libcurl for the AWS calls: one connection kept across the requests of
// one client, TCP keep-alive, time limits, no signals.
#include "queue/aws/http.h"

#include <curl/curl.h>

#include <new>

#include "queue/platform.h"
#include "sys/curl_api.h"
#include "sys/curl_socket.h"

namespace queue::aws {
namespace {

// Only called once libcurl is ready, so the table is filled.
const sys::CurlApi& curl() { return sys::Curl().api; }

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl().slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* grown = curl().slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

}  // namespace

struct HttpClient::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl().easy_cleanup(easy);
  }
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::Send(const HttpRequest& request) {
  // libcurl is loaded by the first request, not before: a missing library fails each request
  // with the loader's reason.
  if (const std::string& missing = sys::Curl().error; !missing.empty())
    return std::unexpected(HttpError{missing, false});
  if (handle_->easy == nullptr) {
    handle_->easy = curl().easy_init();
    if (handle_->easy == nullptr) return std::unexpected(HttpError{"curl_easy_init failed", false});
  }
  CURL* easy = handle_->easy;
  curl().easy_reset(easy);  // keeps the open connection, forgets the last request's options
  HttpResponse response;
  SList headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  // libcurl's own additions that would otherwise travel unsigned or slow small posts down.
  headers.add("Expect:");
  char error[CURL_ERROR_SIZE] = {};

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method != "GET") {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, sys::OpenCurlSocket);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A server that vanished mid-request is noticed instead of holding the poller for ever.
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 10L);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 5L);
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  if (request.direct) curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");

  CURLcode code = curl().easy_perform(easy);
  if (code != CURLE_OK) {
    std::string message = curl().easy_strerror(code);
    if (error[0] != '\0') message += std::string(" (") + error + ")";
    return std::unexpected(HttpError{message, retryable(code)});
  }
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace queue::aws

// The HTTP client on libcurl: one easy handle per client, reset for each request so its
// connection is kept.
#include "sys/http_client.h"

#include <curl/curl.h>

#include "sys/curl_api.h"
#include "sys/curl_socket.h"

namespace sys {
namespace {

// Only called once libcurl is ready, so the table is filled.
const CurlApi& curl() { return Curl().api; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

std::unexpected<HttpError> failed(std::string message) {
  HttpError error;
  error.message = std::move(message);
  return std::unexpected(std::move(error));
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

// A header list that frees itself; false from add() when memory ran out.
struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() {
    if (list != nullptr) curl().slist_free_all(list);
  }
  [[nodiscard]] bool add(const std::string& line) {
    curl_slist* grown = curl().slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

}  // namespace

std::string UrlScheme(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      std::string scheme(url.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      return scheme;
    }
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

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
  if (const std::string& missing = Curl().error; !missing.empty()) return failed(missing);

  std::unique_ptr<CURLU, URLDeleter> parsed(curl().url());
  if (!parsed) return failed("out of memory");
  CURLUcode urc = curl().url_set(parsed.get(), CURLUPART_URL, request.url.c_str(),
                                 CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (urc != CURLUE_OK) {
    HttpError error;
    error.kind = HttpError::Kind::BadURL;
    error.message = curl().url_strerror(urc);
    return std::unexpected(std::move(error));
  }
  if (std::string scheme = UrlScheme(request.url); scheme != "http" && scheme != "https") {
    return failed("unsupported protocol scheme \"" + scheme + "\"");
  }

  if (handle_->easy == nullptr) {
    handle_->easy = curl().easy_init();
    if (handle_->easy == nullptr) return failed("cannot create a libcurl handle");
  }
  CURL* h = handle_->easy;
  curl().easy_reset(h);  // keeps the open connection, forgets the last request's options
  SList headers;
  for (const auto& [name, value] : request.headers) {
    if (!headers.add(name + ": " + value)) return failed("out of memory");
  }
  // No "Expect: 100-continue" round trip before the body (nor a header that would travel
  // unsigned).
  if (!headers.add("Expect:")) return failed("out of memory");

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};
  curl().easy_setopt(h, CURLOPT_CURLU, parsed.get());
  if (request.method == "GET") {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A plain POST (not a custom one) so that a followed 301-303 continues as GET.
    if (request.method == "POST") {
      curl().easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  }
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.followRedirects) {
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  } else {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Signals are process-wide; clients run beside other tasks.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenCurlSocket);
  // A server that vanished mid-request is noticed instead of holding the caller for ever.
  curl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 10L);
  curl().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 5L);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  if (request.direct) curl().easy_setopt(h, CURLOPT_NOPROXY, "*");

  CURLcode code = curl().easy_perform(h);
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The options point into this call's buffers and lists: none may outlive it.
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl().easy_setopt(h, CURLOPT_CURLU, nullptr);
  response.status = static_cast<int>(status);
  if (code == CURLE_OK) return response;
  HttpError error;
  error.message = curl().easy_strerror(code);
  error.detail = errorText;
  error.retryable = retryable(code);
  error.timedOut = code == CURLE_OPERATION_TIMEDOUT;
  error.status = response.status;
  error.body = std::move(response.body);
  return std::unexpected(std::move(error));
}

}  // namespace sys

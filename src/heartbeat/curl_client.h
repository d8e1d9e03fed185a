// The heartbeat's HTTP client: sys::HttpClient with the heartbeat's URL rules, time limits and
// error texts; a new connection for every heartbeat, nothing kept between.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "heartbeat/http_client.h"

namespace heartbeat {

// Time limits of one exchange. A service that accepts the connection and never answers
// would otherwise hold the heartbeat loop (and /shutdown, which waits for its heartbeat) for
// ever.
struct CurlLimits {
  // From the start of the request until the connection (and a TLS handshake) is made.
  std::chrono::milliseconds connect{10000};
  // The whole exchange: connecting, sending, waiting for the reply and reading its body.
  std::chrono::milliseconds total{30000};
};

// Posts with sys::HttpClient (libcurl), which honours the usual proxy variables (http_proxy,
// https_proxy, no_proxy). Only http and https URLs are sent; an https peer's certificate and
// name are verified against the system's trusted certificates. Redirects are followed (at most
// 10, http and https only; 301-303 continue as GET, as browsers do). The error texts name the
// URL with any password in it replaced by "xxxxx".
//
// A URL that holds control characters, a "%" not followed by two hexadecimal digits outside
// its query, or that libcurl cannot parse (a bad port or host, say) is HttpError::Kind::BadURL.
// A URL without a scheme or with one other than http or https is a failed request.
class CurlClient : public HttpClient {
 public:
  explicit CurlClient(CurlLimits limits = {}) : limits_(limits) {}

  [[nodiscard]] std::expected<HttpResponse, HttpError> Post(const HttpRequest& request) override;

  const CurlLimits& Limits() const { return limits_; }

 private:
  CurlLimits limits_;
};

// `url` with the password of its user information, if any, replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace heartbeat

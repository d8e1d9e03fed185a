// The HTTP client seam of the heartbeat: one POST, its reply, or why there was none.
#pragma once

#include <expected>

#include "sys/http_client.h"

namespace heartbeat {

// The server's request, reply and failure types; the heartbeat sends only POSTs and reads
// HttpError::Kind::BadURL as a configuration error.
using HttpRequest = sys::HttpRequest;
using HttpResponse = sys::HttpResponse;
using HttpError = sys::HttpError;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `request` as a POST (whatever its method) and waits for the reply. A reply of any
  // status is a reply.
  [[nodiscard]] virtual std::expected<HttpResponse, HttpError> Post(const HttpRequest& request) = 0;
};

}  // namespace heartbeat

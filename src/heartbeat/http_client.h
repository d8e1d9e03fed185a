// The HTTP client seam of the heartbeat: one POST, its reply, or why there was none.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace heartbeat {

struct HttpRequest {
  std::string url;
  // Header lines in the order given; a client adds only what the transfer itself needs
  // (Host, Content-Length).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  // The reply body; when reading it failed part way, what had arrived by then.
  std::string body;
};

struct HttpError {
  enum class Kind {
    BadURL,  // the URL cannot be made into a request (a configuration error)
    Failed,  // no reply: no connection, refused, TLS failure, time limit, unsupported scheme
  };
  Kind kind = Kind::Failed;
  std::string message;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `request` as a POST and waits for the reply. A reply of any status is a reply.
  [[nodiscard]] virtual std::expected<HttpResponse, HttpError> Post(const HttpRequest& request) = 0;
};

}  // namespace heartbeat

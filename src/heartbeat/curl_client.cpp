// The heartbeat's HTTP client: its URL rules and error texts over sys::HttpClient.
#include "heartbeat/curl_client.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace heartbeat {
namespace {

// Turns a heartbeat request into one POST through sys::HttpClient and sorts what goes wrong into
// two kinds. Post checks the URL for control characters, broken escapes and a missing scheme
// before anything is sent, and quotes the URL in its error texts as RedactURL gives it. The kind
// matters to the caller: Send in heartbeat.cpp ends the process on BadURL but only logs a Failed
// exchange.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first malformed percent escape outside the query ("%zz", "%4", "%"), if any. The query
// is sent as it stands, so only the other parts must be valid escapes.
std::optional<std::string> badEscape(std::string_view url) {
  size_t fragment = url.find('#');
  size_t query = url.find('?');
  // A '?' after the '#' belongs to the fragment and starts no query, so a '%' behind it is still
  // checked.
  if (query > fragment) query = std::string_view::npos;
  for (size_t i = 0; i < url.size(); ++i) {
    if (query != std::string_view::npos && i > query && i < fragment) continue;
    if (url[i] != '%') continue;
    if (i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2])) continue;
    // substr stops at the end of the URL, so a trailing "%4" is reported as just those two
    // characters.
    return std::string(url.substr(i, 3));
  }
  return std::nullopt;
}

std::string seconds(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user information, so a password that itself holds an '@' is still masked
  // whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" +
         std::string(url.substr(start + at));
}

std::expected<HttpResponse, HttpError> CurlClient::Post(const HttpRequest& request) {
  const std::string& url = request.url;
  const std::string shown = RedactURL(url);
  auto badURL = [&](const std::string& reason) {
    return std::unexpected(
        HttpError{HttpError::Kind::BadURL, fmt::format("parse \"{}\": {}", shown, reason)});
  };
  auto failed = [&](const std::string& reason) {
    return std::unexpected(
        HttpError{HttpError::Kind::Failed, fmt::format("Post \"{}\": {}", shown, reason)});
  };

  for (char c : url) {
    // Plain char may be signed; bytes from 0x80 up would then compare below 0x20 and be refused as
    // control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return badURL("invalid control character in URL");
  }
  if (auto escape = badEscape(url))
    return badURL(fmt::format("invalid URL escape \"{}\"", *escape));
  if (sys::UrlScheme(url).empty()) return failed("unsupported protocol scheme \"\"");

  sys::HttpRequest post = request;
  post.method = "POST";
  post.followRedirects = true;
  post.connectTimeout = limits_.connect;
  post.timeout = limits_.total;
  sys::HttpClient client;
  auto reply = client.Send(post);
  if (reply) return reply;
  sys::HttpError& error = reply.error();
  if (error.kind == HttpError::Kind::BadURL) return badURL(error.message);
  // A failure while reading the body keeps what arrived before it.
  if (error.status != 0) return HttpResponse{error.status, std::move(error.body)};
  std::string reason = error.detail.empty() ? error.message : error.detail;
  if (error.timedOut) {
    reason = fmt::format("no reply within the time limits (connect {}, whole exchange {}): {}",
                         seconds(limits_.connect), seconds(limits_.total), reason);
  }
  return failed(reason);
}

}  // namespace heartbeat

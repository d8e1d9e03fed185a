// The heartbeat's HTTP client on libcurl.
#include "heartbeat/curl_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "sys/curl_api.h"
#include "sys/curl_socket.h"

namespace heartbeat {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first malformed percent escape outside the query ("%zz", "%4", "%"), if any. The query
// is sent as it stands, so only the other parts must be valid escapes.
std::optional<std::string> badEscape(std::string_view url) {
  size_t fragment = url.find('#');
  size_t query = url.find('?');
  if (query > fragment) query = std::string_view::npos;
  for (size_t i = 0; i < url.size(); ++i) {
    if (query != std::string_view::npos && i > query && i < fragment) continue;
    if (url[i] != '%') continue;
    if (i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2])) continue;
    return std::string(url.substr(i, 3));
  }
  return std::nullopt;
}

// The URL's scheme in lower case ("http"), or "" when it names none.
std::string schemeOf(std::string_view url) {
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

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string seconds(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

// Only made once libcurl is ready, so the table is filled.
const sys::CurlApi& curl() { return sys::Curl().api; }

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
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
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return badURL("invalid control character in URL");
  }
  if (auto escape = badEscape(url))
    return badURL(fmt::format("invalid URL escape \"{}\"", *escape));
  const std::string scheme = schemeOf(url);
  if (scheme.empty()) return failed("unsupported protocol scheme \"\"");
  if (const std::string& missing = sys::Curl().error; !missing.empty()) return failed(missing);

  std::unique_ptr<CURLU, URLDeleter> parsed(curl().url());
  if (!parsed) return failed("out of memory");
  // Spaces and bytes beyond ASCII in the path are sent percent-encoded; escapes stay as given.
  CURLUcode urc = curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                 CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (urc != CURLUE_OK) return badURL(curl().url_strerror(urc));
  if (scheme != "http" && scheme != "https") {
    return failed(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy) return failed("cannot create a libcurl handle");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl().slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    if (!addHeader(name + ": " + value)) return failed("out of memory");
  }
  // No "Expect: 100-continue" round trip before the body.
  if (!addHeader("Expect:")) return failed("out of memory");

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl().easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(h, CURLOPT_POST, 1L);
  curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Signals are process-wide; the loop runs beside other tasks.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, sys::OpenCurlSocket);

  CURLcode rc = curl().easy_perform(h);
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (rc == CURLE_OK || status != 0) {
    // A failure while reading the body keeps what arrived before it.
    return response;
  }
  std::string reason = errorText[0] != '\0' ? std::string(errorText) : curl().easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    reason = fmt::format("no reply within the time limits (connect {}, whole exchange {}): {}",
                         seconds(limits_.connect), seconds(limits_.total), reason);
  }
  return failed(reason);
}

}  // namespace heartbeat

// Fuzzes the reading of request cookies, flash messages and the login session gate. Each input
// line is one Cookie header; "$S" in the input stands for the one open session's identifier.
// Every message survives a flash round trip, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/config.h"
#include "http/cookies.h"
#include "http/reply.h"
#include "http_fakes.h"
#include "util/base64.h"
#include "webserver/flash.h"
#include "webserver/server.h"

namespace {

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

constexpr const char* kFlash = "alert-warning";
constexpr std::string_view kDeleted =
    "alert-warning=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0";

webserver::Server& server() {
  static configuration::Config config = [] {
    configuration::Config c;
    c.Username = "admin";
    return c;
  }();
  static webserver::Server s(config, "0");
  return s;
}

const std::string& sessionID() {
  static const std::string id = server().OpenSession().value();
  return id;
}

std::string replaced(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in.substr(i, 2) == "$S") {
      out += sessionID();
      ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// A cookie value the reader returned: only bytes a cookie value may hold, and written in one
// of the header lines right after its name.
void checkValue(const std::vector<std::string>& headers, const std::string& name,
                const std::string& value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\');
  }
  // (A name without "=" reads as an empty value.)
  bool written = false;
  for (const auto& h : headers) {
    written = written || h.find(name + "=" + value) != std::string::npos ||
              h.find(name + "=\"" + value + "\"") != std::string::npos ||
              (value.empty() && h.find(name) != std::string::npos);
  }
  check(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> headers = lines(replaced(input));
  fuzzfake::Request request;
  for (const auto& h : headers) request.add("Cookie", h);

  for (const char* name : {"session", kFlash}) {
    if (auto value = http::Cookie(request, name)) checkValue(headers, name, *value);
  }

  // Only the open session's identifier admits, and only the fuzzer's "$S" can name it.
  if (server().isLoggedIn(request)) check(input.find("$S") != std::string_view::npos);
  fuzzfake::Request admitted;
  admitted.add("Cookie", "session=" + sessionID());
  for (const auto& h : headers) admitted.add("Cookie", h);
  check(server().isLoggedIn(admitted));

  // Taking the flash message: its decoded value, and the cookie deleted only when it decoded.
  {
    fuzzfake::Response response;
    http::Reply reply(response);
    auto taken = webserver::GetFlash(reply, request, kFlash);
    reply.Finish();
    auto deletions = response.All("Set-Cookie");
    auto cookie = http::Cookie(request, kFlash);
    if (!cookie) {
      check(taken.has_value() && taken->empty() && deletions.empty());
    } else if (auto decoded = util::DecodeBase64URL(*cookie)) {
      check(taken.has_value() && *taken == *decoded);
      check(deletions.size() == 1 && deletions[0] == kDeleted);
    } else {
      check(!taken.has_value() && deletions.empty());
    }
  }

  // Any message left in a reply reads back unchanged by the next request.
  {
    fuzzfake::Response response;
    http::Reply reply(response);
    webserver::SetFlash(reply, kFlash, input);
    reply.Finish();
    auto set = response.All("Set-Cookie");
    check(set.size() == 1);
    std::string_view line = set[0];
    check(line.starts_with("alert-warning=") && line.ends_with("; Path=/"));
    std::string value(line.substr(14, line.size() - 14 - 8));

    fuzzfake::Request next;
    next.add("Cookie", "other=1; alert-warning=" + value + "; x=y");
    fuzzfake::Response nextResponse;
    http::Reply nextReply(nextResponse);
    auto taken = webserver::GetFlash(nextReply, next, kFlash);
    check(taken.has_value() && *taken == input);
  }
  return 0;
}

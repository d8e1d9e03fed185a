// Fuzzes the same-site and host gates' reading of Host, Origin and Sec-Fetch-Site.
#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/gate.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Lower case without surrounding blanks and tabs.
std::string folded(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The next line of the input ("" once it is used up).
std::string_view next(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

// Input: lines "Host", "Origin", "Sec-Fetch-Site", machine name, configured host; a line that
// begins with "-" leaves its header out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool secure = !in.empty() && (in[0] & 1);
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/shutdown",
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  for (const char* name : {"Host", "Origin", "Sec-Fetch-Site"}) {
    std::string_view value = next(in);
    if (value.starts_with("-")) continue;
    request.set(name, std::string(value));
  }
  webserver::SiteNames names{std::string(next(in)), std::string(next(in))};
  auto verdict = webserver::CheckSameSite(request, secure, names);
  // The host gate is the same-site gate's Host rule alone: whatever it refuses, the other does.
  auto own = webserver::CheckOwnName(request, names);
  check(own.has_value() || !verdict.has_value());
  check(own.has_value() || !own.error().empty());
  if (verdict) {
    // Whatever else the headers say, these never pass.
    std::string site = folded(request.get("Sec-Fetch-Site", ""));
    check(site != "cross-site" && site != "same-site");
    check(!request.has("Origin") || request.has("Host"));
    check(!request.has("Origin") || folded(request.get("Origin")) != "null");
  } else {
    check(!verdict.error().empty());
  }
  return 0;
}

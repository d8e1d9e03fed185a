// AWS Signature Version 4 for requests signed in the Authorization header.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace queue::aws {

// An access key pair, with the session token of temporary credentials ("" for long-term keys).
struct Credentials {
  std::string AccessKeyID{};
  std::string SecretAccessKey{};
  std::string SessionToken{};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What is signed of a request.
struct SignableRequest {
  std::string method{};  // "GET", "POST"
  std::string path{};    // the path as sent ("/" when none)
  HeaderList query{};    // query parameters, not yet percent-encoded, in any order
  HeaderList headers{};  // every header to sign; must hold Host as it is sent
  std::string body{};
};

// The result of signing, each stage kept so a mismatch shows where it began.
struct Signed {
  std::string canonicalRequest{};
  std::string stringToSign{};
  std::string signature{};      // lower-case hex
  std::string authorization{};  // the Authorization header's value
  // The headers to send in addition to the request's own: X-Amz-Date, X-Amz-Security-Token
  // (only with a session token), Authorization.
  HeaderList headers{};
};

// Signs `request` for `service` in `region` at time `when`; fails only when libcrypto cannot
// make a digest (the reason from queue::aws::Sha256 and HmacSha256).
[[nodiscard]] std::expected<Signed, std::string> SignV4(const SignableRequest& request, const Credentials& credentials,
              std::string_view region, std::string_view service,
              std::chrono::system_clock::time_point when);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _ . ~), as upper-case
// %XX; "/" is kept when `keepSlash`.
std::string UriEncode(std::string_view text, bool keepSlash = false);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point when);

}  // namespace queue::aws

// The digests the AWS client needs: SHA-256, HMAC-SHA256 and MD5, as bytes or lower-case hex.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace queue::aws {

// Each digest is its bytes, or why it could not be made: libcrypto cannot be loaded ("cannot
// load the OpenSSL crypto library: ...") or refused the call.
[[nodiscard]] std::expected<std::string, std::string> Sha256(std::string_view data);
[[nodiscard]] std::expected<std::string, std::string> HmacSha256(std::string_view key,
                                                                 std::string_view data);
[[nodiscard]] std::expected<std::string, std::string> Md5(std::string_view data);

// Lower-case hexadecimal of bytes.
std::string Hex(std::string_view bytes);

}  // namespace queue::aws

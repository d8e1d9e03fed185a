// Base64 text to bytes and back: standard and URL-safe alphabets, both with "=" padding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace util {

// Decodes standard base64 (RFC 4648 "+" and "/"). "=" padding is required; carriage returns
// and line feeds are skipped wherever they occur; any other byte outside the alphabet, a
// missing or misplaced padding, or data after the padding is an error with the text
// "illegal base64 data at input byte N", N being the offset in `text` where decoding failed.
[[nodiscard]] std::expected<std::string, std::string> DecodeBase64(std::string_view text);

// Encodes bytes as standard base64 with "=" padding, no line breaks.
std::string EncodeBase64(std::string_view data);

// The URL-safe alphabet ("-" and "_"), otherwise the same rules as DecodeBase64.
[[nodiscard]] std::expected<std::string, std::string> DecodeBase64URL(std::string_view text);

// Encodes bytes with the URL-safe alphabet and "=" padding.
std::string EncodeBase64URL(std::string_view data);

}  // namespace util

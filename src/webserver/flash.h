// Flash messages: a short text one request leaves in a cookie for the next page view, shown
// once.
#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <expected>
#include <string>
#include <string_view>

#include "webserver/reply.h"

namespace webserver {

// URL-safe base64 with "=" padding, the form a flash message takes in its cookie.
std::string encode(std::string_view src);
[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view src);

// Leaves `value` in the cookie `name`: one Set-Cookie "name=encode(value); Path=/".
void SetFlash(Reply& reply, const std::string& name, std::string_view value);

// Takes the message left in the cookie `name`: "" when there is none; the decoding error when
// the cookie's value is not URL-safe base64 (the cookie is then left in place); otherwise the
// message, and the reply deletes the cookie ("name=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01
// GMT; Max-Age=0"). Callers take an error for "no message".
[[nodiscard]] std::expected<std::string, std::string> GetFlash(
    Reply& reply, const Poco::Net::HTTPRequest& request, const std::string& name);

}  // namespace webserver

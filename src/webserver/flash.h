// Flash messages: a short message one request leaves in a cookie for the next page view, shown
// once.
#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <expected>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace webserver {

// URL-safe base64 with "=" padding, the form a flash message takes in its cookie.
std::string encode(std::string_view src);
[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view src);

// Leaves `value` in the cookie `name`: one Set-Cookie "name=encode(value); Path=/".
void SetFlash(http::Reply& reply, const std::string& name, std::string_view value);

// Takes the message left in the cookie `name`: "" when there is none; the decoding error when
// the cookie's value is not URL-safe base64 (the cookie is then left in place); otherwise the
// message, and the reply deletes the cookie ("name=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01
// GMT; Max-Age=0"). Callers take an error for "no message".
[[nodiscard]] std::expected<std::string, std::string> GetFlash(
    http::Reply& reply, const Poco::Net::HTTPRequest& request, const std::string& name);

// The messages the server leaves. Their cookies carry a kind and a plain value, never markup:
// any program that can set a cookie for this host name (another local web app; cookies ignore
// ports) can put its own text there, and markup from it would run in this server's pages.
enum class FlashKind {
  PrinterSet,   // value: the printer's name
  ConfigSaved,  // no value
};

// The cookie text of a message ("printer-set:Label Printer", "config-saved:").
std::string FlashText(FlashKind kind, std::string_view value = {});

// The alert's markup for a cookie text: the server's own messages composed around their
// HTML-escaped value ("Default printer is now set to <strong>NAME</strong>"); any other text,
// whoever set it, HTML-escaped as it is.
std::string FlashMarkup(std::string_view text);

// GetFlash, then FlashMarkup: the alert markup of the message left in the cookie `name`, or ""
// when there is none (or it cannot be decoded).
std::string TakeFlashMarkup(http::Reply& reply, const Poco::Net::HTTPRequest& request,
                            const std::string& name);

}  // namespace webserver

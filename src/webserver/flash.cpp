// Flash messages in cookies: set with one reply, read and deleted by the next page view, and
// composed into markup only when shown.
#include "webserver/flash.h"

#include "http/cookies.h"
#include "util/base64.h"

namespace webserver {
namespace {

constexpr std::string_view kPrinterSet = "printer-set:";
constexpr std::string_view kConfigSaved = "config-saved:";

}  // namespace

std::string encode(std::string_view src) { return util::EncodeBase64URL(src); }

std::expected<std::string, std::string> decode(std::string_view src) {
  return util::DecodeBase64URL(src);
}

void SetFlash(http::Reply& reply, const std::string& name, std::string_view value) {
  reply.AddHeader("Set-Cookie", name + "=" + encode(value) + "; Path=/");
}

std::expected<std::string, std::string> GetFlash(http::Reply& reply,
                                                 const Poco::Net::HTTPRequest& request,
                                                 const std::string& name) {
  auto cookie = http::Cookie(request, name);
  if (!cookie) return std::string();
  auto value = decode(*cookie);
  if (!value) return std::unexpected(value.error());
  reply.AddHeader("Set-Cookie",
                  name + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
  return value;
}

std::string FlashText(FlashKind kind, std::string_view value) {
  switch (kind) {
    case FlashKind::PrinterSet:
      return std::string(kPrinterSet) + std::string(value);
    case FlashKind::ConfigSaved:
      return std::string(kConfigSaved);
  }
  return std::string(value);
}

std::string FlashMarkup(std::string_view text) {
  // The kind is no proof the server wrote the cookie: the value is escaped all the same.
  if (text.starts_with(kPrinterSet)) {
    text.remove_prefix(kPrinterSet.size());
    return "Default printer is now set to <strong>" + http::EscapeHTML(text) + "</strong>";
  }
  if (text == kConfigSaved) {
    return "Changes will take effect the next time you restart the Wexlow Print Server.";
  }
  return http::EscapeHTML(text);
}

std::string TakeFlashMarkup(http::Reply& reply, const Poco::Net::HTTPRequest& request,
                            const std::string& name) {
  auto text = GetFlash(reply, request, name);
  if (!text || text->empty()) return "";
  return FlashMarkup(*text);
}

}  // namespace webserver

// Flash messages in cookies: set with one reply, read and deleted by the next page view.
#include "webserver/flash.h"

#include "util/base64.h"
#include "webserver/cookies.h"

namespace webserver {

std::string encode(std::string_view src) { return util::EncodeBase64URL(src); }

std::expected<std::string, std::string> decode(std::string_view src) {
  return util::DecodeBase64URL(src);
}

void SetFlash(Reply& reply, const std::string& name, std::string_view value) {
  reply.AddHeader("Set-Cookie", name + "=" + encode(value) + "; Path=/");
}

std::expected<std::string, std::string> GetFlash(Reply& reply,
                                                 const Poco::Net::HTTPRequest& request,
                                                 const std::string& name) {
  auto cookie = Cookie(request, name);
  if (!cookie) return std::string();
  auto value = decode(*cookie);
  if (!value) return std::unexpected(value.error());
  reply.AddHeader("Set-Cookie",
                  name + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
  return value;
}

}  // namespace webserver
